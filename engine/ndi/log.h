// The NDI code's lines in the engine's log, prefixed "ndi: ".
#pragma once

#include "engine/core/log.h"

namespace ndi {

using engine::Log;
inline constexpr Log log{"ndi"};

}  // namespace ndi
