/*
 * Creates component objects by class id. createInstanceRaw looks the class up in a process-wide
 * registry keyed by the GUID's text. On a miss it loads the engine module once, registers every
 * class the module's entry point lists, and looks again. registerClass and unregisterClass edit
 * the same registry under its mutex. Creation is refused unless the calling thread is inside an
 * Apartment, which is counted per thread, and messageFor and check turn status codes into the
 * sentences and exceptions the application shows.
 */
#include "platform/com/com.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace com {

std::string Guid::toString() const {
  // The buffer holds 39 bytes: 38 characters (two braces, 32 hex digits and four hyphens) and the
  // terminating null.
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2,
                data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                data4[7]);
  return buf;
}

std::string messageFor(HResult hr) {
  switch (hr) {
    case S_OK:
      return "The operation completed successfully";
    case E_NOTIMPL:
      return "Not implemented";
    case E_NOINTERFACE:
      return "Interface not supported";
    case E_POINTER:
      return "Invalid pointer";
    case E_FAIL:
      return "Unspecified error";
    case E_UNEXPECTED:
      return "Catastrophic failure";
    case E_OUTOFMEMORY:
      return "Not enough memory resources are available to complete this operation";
    case E_INVALIDARG:
      return "The parameter is incorrect";
    case REGDB_E_CLASSNOTREG:
      return "Class not registered";
    case CO_E_NOTINITIALIZED:
      return "CoInitialize has not been called";
    default: {
      char buf[48];
      // A code without a sentence of its own is shown by its bits, e.g. 0x80070005 gives "Error
      // 0x80070005".
      std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(hr));
      return buf;
    }
  }
}

void check(HResult hr) {
  if (failed(hr)) throw Error(hr, messageFor(hr));
}

namespace {

struct Classes {
  std::mutex mutex;
  std::map<std::string, Factory> byId;  // keyed by Guid::toString()
  void* module = nullptr;               // the engine module once loaded; never unloaded
};

Classes& classes() {
  static Classes* c = new Classes;  // outlives every static destructor that may release objects
  return *c;
}

// A counter rather than a flag, so that nested Apartments on one thread stack up: entered() stays
// true until the outermost one is destroyed. Each thread starts at zero.
thread_local int apartmentDepth = 0;

std::string programDirectory() {
  std::vector<char> buf(4096);
  // readlink does not add a null and returns only the length. When it fails, the lookup starts
  // from ".".
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Loads the engine module and registers its classes. Called with the mutex held.
bool loadModule(Classes& c, std::string* why) {
  // Once a module is loaded, later misses do not try again: the lookup fails with
  // REGDB_E_CLASSNOTREG and `why` left empty.
  if (c.module) return true;
  EngineModuleLookup lookup = findEngineModule(programDirectory());
  if (lookup.path.empty()) {
    if (why) *why = "The media engine could not be loaded: " + lookup.notFound();
    return false;
  }
  const std::string& path = lookup.path;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    if (why) *why = "The media engine could not be loaded: " + std::string(err ? err : path);
    return false;
  }
  auto entry = reinterpret_cast<ModuleClassesFn>(dlsym(handle, kModuleEntryPoint));
  if (!entry) {
    if (why) *why = "The media engine module " + path + " has no entry point " + kModuleEntryPoint;
    dlclose(handle);
    return false;
  }
  std::size_t count = 0;
  const ClassEntry* list = entry(&count);
  // A null list registers nothing, but the module still counts as loaded.
  for (std::size_t i = 0; i < count && list; ++i) {
    auto create = list[i].create;
    // try_emplace keeps a factory that was registered earlier under the same id, so a test's
    // registration wins over the module's.
    c.byId.try_emplace(list[i].clsid.toString(),
                       [create](const Guid& iid, void** out) { return create(iid, out); });
  }
  c.module = handle;
  return true;
}

}  // namespace

void registerClass(const Guid& clsid, Factory factory) {
  auto& c = classes();
  std::lock_guard lock(c.mutex);
  // Unlike the module's registration, this replaces any factory already held for the id.
  c.byId[clsid.toString()] = std::move(factory);
}

void unregisterClass(const Guid& clsid) {
  auto& c = classes();
  std::lock_guard lock(c.mutex);
  c.byId.erase(clsid.toString());
}

const char kEngineDirFromProgram[] = LUMAVEX_ENGINE_DIR_FROM_PROGRAM;

EngineModuleLookup findEngineModule(const std::string& programDir) {
  EngineModuleLookup lookup;
  if (const char* env = std::getenv("LUMAVEX_ENGINE_MODULE"); env && *env) {
    // Exactly what was asked for: dlopen's own error says what is wrong with it.
    lookup.path = env;
    lookup.tried.push_back(env);
    return lookup;
  }
  const std::filesystem::path dir(programDir);
  // Both candidates are recorded in `tried`, but only the first that exists is kept. The
  // error_code overload makes an unreadable path count as absent instead of throwing.
  for (const auto& folder : {dir, dir / kEngineDirFromProgram}) {
    std::string candidate = (folder / "liblumavex-engine.so").lexically_normal().string();
    lookup.tried.push_back(candidate);
    std::error_code ec;
    if (lookup.path.empty() && std::filesystem::exists(candidate, ec)) lookup.path = candidate;
  }
  return lookup;
}

std::string EngineModuleLookup::notFound() const {
  std::string text = "no module at ";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    // With three paths this gives "a, b or c", with two "a or b", and with one just "a".
    if (i > 0) text += i + 1 == tried.size() ? " or " : ", ";
    text += tried[i];
  }
  return text + " (set LUMAVEX_ENGINE_MODULE to load one from elsewhere)";
}

HResult createInstanceRaw(const Guid& clsid, const Guid& iid, void** out, std::string* why) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // This check comes before the lookup, so no module is loaded for a thread outside an apartment.
  if (!Apartment::entered()) return CO_E_NOTINITIALIZED;
  Factory factory;
  {
    auto& c = classes();
    std::lock_guard lock(c.mutex);
    auto it = c.byId.find(clsid.toString());
    // A load is attempted only on a miss, and only a load can fill `why`.
    if (it == c.byId.end() && loadModule(c, why)) it = c.byId.find(clsid.toString());
    if (it == c.byId.end()) return REGDB_E_CLASSNOTREG;
    // The factory is copied so that it can be called after the lock is released.
    factory = it->second;
  }
  // Outside the lock: a factory may itself create objects.
  return factory(iid, out);
}

Apartment::Apartment() {
  ++apartmentDepth;
}
Apartment::~Apartment() {
  --apartmentDepth;
}
bool Apartment::entered() {
  return apartmentDepth > 0;
}

}  // namespace com
