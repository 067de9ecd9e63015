// The NDI code's log: warnings always, detail when LUMAVEX_ENGINE_DEBUG is set (to anything
// but "0"), like the rest of the engine. Lines go to stderr prefixed with "ndi: ".
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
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

// For lines a peer can cause as often as it likes: lets one through per interval, from any
// thread, and counts the ones it held back so that the next line can say how many.
class Limited {
 public:
  explicit Limited(std::chrono::milliseconds interval) : interval_(interval) {}
  // How many lines were held back since the last one went out, when this one may go out;
  // -1 when it is to be held back.
  int admit();

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_;  // guarded by mutex_
  int held_ = 0;                                // guarded by mutex_
};

}  // namespace ndi::log
