// The engine's log: warnings always, detail when LUMAVEX_ENGINE_DEBUG=1. Every line goes to
// stderr prefixed with "engine: ", so a person can tell it from the program's own output.
#pragma once

namespace engine::log {

// Whether LUMAVEX_ENGINE_DEBUG is set to something other than "0" (read once).
bool debugEnabled();

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace engine::log
