// Component objects: identifiers, the reference-counted interface base, owning references,
// the GUI thread's apartment, and creation of objects by class id from in-process servers.
//
// The media engine is an in-process server: a shared module that the runtime loads the first
// time an object of an unregistered class is asked for. The module exports one C entry point,
// `LumavexModuleClasses`, that lists the classes it serves; the runtime registers them. Tests
// register their own factories under the same class ids instead.
//
// Threading: the registry of classes is guarded by an internal mutex, so registration and
// creation may come from any thread; the objects themselves say which thread may call them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace com {

using HResult = std::int32_t;

constexpr HResult S_OK = 0;
constexpr HResult S_FALSE = 1;
constexpr HResult E_NOTIMPL = static_cast<HResult>(0x80004001);
constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002);
constexpr HResult E_POINTER = static_cast<HResult>(0x80004003);
constexpr HResult E_FAIL = static_cast<HResult>(0x80004005);
constexpr HResult E_UNEXPECTED = static_cast<HResult>(0x8000FFFF);
constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000E);
constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057);
constexpr HResult REGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154);
constexpr HResult CO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0);

constexpr bool succeeded(HResult hr) {
  return hr >= 0;
}
constexpr bool failed(HResult hr) {
  return hr < 0;
}

// A 128-bit identifier in the Windows memory layout (three little-endian fields, then 8 bytes).
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string toString() const;
};
static_assert(sizeof(Guid) == 16);

namespace detail {
constexpr std::uint32_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  throw std::invalid_argument("bad hex digit in GUID");
}
constexpr std::uint32_t hexField(const char* s, int digits) {
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | hexDigit(s[i]);
  return v;
}
}  // namespace detail

// Parses "{4F366180-473F-4AD5-A5C2-428FE0C8E03E}" (braces required); usable at compile time.
consteval Guid guid(const char (&text)[39]) {
  const char* s = text + 1;
  if (text[0] != '{' || text[37] != '}' || s[8] != '-' || s[13] != '-' || s[18] != '-' ||
      s[23] != '-')
    throw std::invalid_argument("GUID must look like {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  Guid g;
  g.data1 = detail::hexField(s, 8);
  g.data2 = static_cast<std::uint16_t>(detail::hexField(s + 9, 4));
  g.data3 = static_cast<std::uint16_t>(detail::hexField(s + 14, 4));
  g.data4[0] = static_cast<std::uint8_t>(detail::hexField(s + 19, 2));
  g.data4[1] = static_cast<std::uint8_t>(detail::hexField(s + 21, 2));
  for (int i = 0; i < 6; ++i)
    g.data4[2 + i] = static_cast<std::uint8_t>(detail::hexField(s + 24 + 2 * i, 2));
  return g;
}

// The interface base. Method order is fixed: every interface derived from it keeps its own
// methods in declaration order, so a module built on its own calls the same slots.
class IUnknown {
 public:
  // Gives a new reference to the interface `iid` in *out, or E_NOINTERFACE and nullptr.
  virtual HResult QueryInterface(const Guid& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Every interface type names its identifier as `static constexpr Guid iid`.
template <class T>
concept Interface = std::is_base_of_v<IUnknown, T> && requires {
  T::iid;
};

constexpr Guid IID_IUnknown = guid("{00000000-0000-0000-C000-000000000046}");

// An error raised on the application's side by a failed creation or interface request.
class Error : public std::runtime_error {
 public:
  Error(HResult code, const std::string& message) : std::runtime_error(message), code_(code) {}
  HResult code() const { return code_; }

 private:
  HResult code_;
};

// The sentence the application shows for a status code ("Class not registered", ...).
std::string messageFor(HResult hr);

// Throws com::Error with messageFor(hr) when hr is a failure.
void check(HResult hr);

// An owning reference to one interface of an object. Copying adds a reference, destruction and
// reset() release it; releasing an empty reference does nothing.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  Ref& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and gives the slot to fill.
  T** put() {
    reset();
    return &p_;
  }
  T* detach() { return std::exchange(p_, nullptr); }

  // Asks the object for another of its interfaces; an empty Ref when it has none.
  template <Interface U>
  Ref<U> query() const {
    Ref<U> out;
    if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Asks `from` for interface U; throws "Interface not supported" when it lacks it, and a clear
// error when `from` is empty.
template <Interface U, class T>
Ref<U> queryInterface(const Ref<T>& from, const char* holder) {
  if (!from) throw Error(E_POINTER, std::string(holder) + " is not set up");
  Ref<U> out;
  check(from->QueryInterface(U::iid, reinterpret_cast<void**>(out.put())));
  if (!out) throw Error(E_NOINTERFACE, messageFor(E_NOINTERFACE));
  return out;
}

// Creates a new object of class `clsid` and gives its IUnknown, with one reference owned by the
// caller. May be called on any thread.
using Factory = std::function<HResult(const Guid& iid, void** out)>;

// What an engine module lists in its entry point.
struct ClassEntry {
  Guid clsid;
  HResult (*create)(const Guid& iid, void** out);
};
// extern "C" const ClassEntry* LumavexModuleClasses(std::size_t* count);
using ModuleClassesFn = const ClassEntry* (*)(std::size_t* count);
constexpr const char* kModuleEntryPoint = "LumavexModuleClasses";

// Registers a class served in this process. A later registration of the same id replaces it.
void registerClass(const Guid& clsid, Factory factory);
void unregisterClass(const Guid& clsid);

// Where the engine module is looked for, from the folder that holds the program file:
// $LUMAVEX_ENGINE_MODULE alone when it is set; otherwise "liblumavex-engine.so" beside the
// program (a build tree), then in the program's library folder, kEngineDirFromProgram from the
// program's folder (an installed copy, under any prefix or unpacked anywhere). The first that
// exists is the one loaded, so a build tree never picks up an installed engine.
struct EngineModuleLookup {
  std::string path;                // the module to load; empty when none of `tried` exists
  std::vector<std::string> tried;  // every path looked at, in order
  // For the person: which paths were looked at, when none held the module.
  std::string notFound() const;
};
EngineModuleLookup findEngineModule(const std::string& programDir);

// The library folder relative to the program's, as the build's install folders place it
// (e.g. "../lib/lumavex").
extern const char kEngineDirFromProgram[];

// Creates an object of class `clsid` and asks it for interface T. Loads the engine module the
// first time a class is not registered. Throws com::Error: "Class not registered" (with why the
// module could not be loaded, when it could not), or "Interface not supported".
template <Interface T>
Ref<T> createInstance(const Guid& clsid);

HResult createInstanceRaw(const Guid& clsid, const Guid& iid, void** out, std::string* why);

template <Interface T>
Ref<T> createInstance(const Guid& clsid) {
  Ref<T> out;
  std::string why;
  HResult hr = createInstanceRaw(clsid, T::iid, reinterpret_cast<void**>(out.put()), &why);
  if (failed(hr)) {
    std::string text = messageFor(hr);
    if (!why.empty()) text += ". " + why;
    throw Error(hr, text);
  }
  if (!out) throw Error(E_NOINTERFACE, messageFor(E_NOINTERFACE));
  return out;
}

// The GUI thread's single-threaded apartment. Objects are created only while the thread is in
// one; leaving it is the last thing the program does.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  // Whether the calling thread is in an apartment.
  static bool entered();
};

// A helper for object implementations: reference counting that deletes the object when the
// last reference goes. Derived classes implement QueryInterface with `answer`.
template <class Self>
class RefCounted {
 public:
  std::uint32_t addRef() { return ++refs_; }
  std::uint32_t release() {
    std::uint32_t left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

}  // namespace com
