// The NDI code's log: warnings always, detail when LUMAVEX_ENGINE_DEBUG is set (to anything
// but "0"), like the rest of the engine. Lines go to stderr prefixed with "ndi: ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ndi::log {

// What a peer sent, made safe for a log line: control characters, backslashes and bytes outside
// printable ASCII become \xNN, and the text is cut at maxBytes, so that a peer can
// neither forge a line nor reach the terminal.
std::string printable(std::string_view text, std::size_t maxBytes = 160);

bool debugEnabled();
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ndi::log
