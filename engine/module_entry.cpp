// The one symbol the engine module exports; everything else stays hidden.
#include "engine/engine.h"

extern "C" __attribute__((visibility("default"))) const com::ClassEntry* LumavexModuleClasses(
    std::size_t* count) {
  return engine::moduleClasses(count);
}
