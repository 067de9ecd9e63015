// The NDI code's log: warnings always, detail when LUMAVEX_ENGINE_DEBUG is set (to anything
// but "0"), like the rest of the engine. Lines go to stderr prefixed with "ndi: ".
#pragma once

namespace ndi::log {

bool debugEnabled();
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ndi::log
