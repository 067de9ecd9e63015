// A tiny interface and object for the component runtime's tests, built into the tests and into
// a loadable test module.
#pragma once

#include "platform/com/com.h"

// Its destructor is protected, so an IProbe pointer cannot be deleted directly; objects end only
// through Release.
class IProbe : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{0A0B0C0D-0000-4000-8000-000000000001}");
  virtual std::uint32_t refs() = 0;
  virtual int answer() = 0;

 protected:
  ~IProbe() = default;
};

class IMissing : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{0A0B0C0D-0000-4000-8000-000000000002}");

 protected:
  ~IMissing() = default;
};

constexpr com::Guid kProbeClass = com::guid("{0A0B0C0D-0000-4000-8000-0000000000C1}");
constexpr com::Guid kModuleProbeClass = com::guid("{0A0B0C0D-0000-4000-8000-0000000000C2}");

// Probe keeps the count of live probes in the integer that alive points at, if alive is not null.
// A test can then check that every reference was released.
class Probe final : public IProbe, public com::RefCounted<Probe> {
 public:
  explicit Probe(int* alive) : alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~Probe() override {
    if (alive_) --*alive_;
  }
  // The out pointer is cleared before the check, so a refused query leaves no stale value. A
  // granted one adds the reference the caller now owns.
  com::HResult QueryInterface(const com::Guid& iid, void** out) override {
    *out = nullptr;
    if (iid != IProbe::iid && iid != com::IID_IUnknown) return com::E_NOINTERFACE;
    *out = static_cast<IProbe*>(this);
    AddRef();
    return com::S_OK;
  }
  std::uint32_t AddRef() override { return addRef(); }
  std::uint32_t Release() override { return release(); }
  // Reads the count by adding a reference and releasing it again. With one holder, addRef returns
  // 2 and refs returns 1.
  std::uint32_t refs() override {
    std::uint32_t n = addRef();
    release();
    return n - 1;
  }
  int answer() override { return 42; }

 private:
  int* alive_;
};

inline IProbe* newProbe(int* alive) {
  return new Probe(alive);
}

// A new probe starts with one reference. A granted query adds a second, and the Release drops the
// first, so the caller holds exactly one. On E_NOINTERFACE, that Release destroys the probe.
inline com::HResult probeFactory(int* alive, const com::Guid& iid, void** out) {
  auto* p = new Probe(alive);
  com::HResult hr = p->QueryInterface(iid, out);
  p->Release();
  return hr;
}
