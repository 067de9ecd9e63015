/*
 * create() returns null for any name, so no handoff exists.
 */
#include "engine/ndi_handoff.h"

namespace engine {

std::unique_ptr<NdiHandoff> NdiHandoff::create(const std::string&) { return nullptr; }

}  // namespace engine
