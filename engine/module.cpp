// The module's entry point: the two classes it serves.
#include <cstddef>

#include "engine/capture/capture_source.h"
#include "engine/engine.h"
#include "engine/output/renderer.h"

namespace engine {

const com::ClassEntry* moduleClasses(std::size_t* count) {
  static const com::ClassEntry classes[] = {
      {media::CLSID_MCaptureSource, &CaptureSource::create},
      {media::CLSID_MRenderer, &Renderer::create},
  };
  if (count) *count = std::size(classes);
  return classes;
}

}  // namespace engine
