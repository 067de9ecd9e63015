// A loadable module serving one probe class, the way the engine module serves its classes.
#include "tests/platform/probe_interface.h"

namespace {
com::HResult createProbe(const com::Guid& iid, void** out) {
  return probeFactory(nullptr, iid, out);
}
const com::ClassEntry kClasses[] = {{kModuleProbeClass, &createProbe}};
}  // namespace

extern "C" __attribute__((visibility("default"))) const com::ClassEntry* LumavexModuleClasses(
    std::size_t* count) {
  *count = sizeof kClasses / sizeof kClasses[0];
  return kClasses;
}
