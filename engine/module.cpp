// The module's entry point: the two classes it serves.
#include <cstddef>

#include "engine/capture/capture_source.h"
#include "engine/engine.h"
#include "engine/output/renderer.h"

namespace engine {

namespace {
// The program's objects run on the system's clock.
template <class Object>
com::HResult create(const com::Guid& iid, void** out) {
  return Object::createOn(systemClock(), iid, out);
}
}  // namespace

const com::ClassEntry* moduleClasses(std::size_t* count) {
  static const com::ClassEntry classes[] = {
      {media::CLSID_MCaptureSource, &create<CaptureSource>},
      {media::CLSID_MRenderer, &create<Renderer>},
  };
  if (count) *count = std::size(classes);
  return classes;
}

}  // namespace engine
