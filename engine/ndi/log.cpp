/*
 * Formats the NDI code's log lines onto stderr with an "ndi: " prefix, gates debug lines on an
 * environment variable read once, makes arbitrary bytes printable for a log line, and rate-limits
 * repeated messages with a counter of what was held back.
 */
#include "engine/ndi/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ndi::log {
namespace {

// Lines longer than 1023 characters are cut short by vsnprintf rather than overflowing the buffer.
void write(const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "ndi: %s\n", line);  // one call per line keeps threads' lines whole
}

}  // namespace

// Escapes every byte outside printable ASCII, and the backslash itself, as \xHH, so "a\nb" becomes
// "a\x0ab". The limit is checked on the output before each byte, so the result can run a few bytes
// past maxBytes before "..." is appended.
std::string printable(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns -1 while the interval since the last admitted call has not passed, counting the refusal;
// otherwise it starts a new interval and returns how many calls were refused since, which is 0 on
// the first call.
int Limited::admit() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    ++held_;
    return -1;
  }
  next_ = now + interval_;
  const int held = held_;
  held_ = 0;
  return held;
}

// Read once per process: any non-empty value except "0" turns debug lines on, and later changes to
// the environment are not seen.
bool debugEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("LUMAVEX_ENGINE_DEBUG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

void warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(format, args);
  va_end(args);
}

void debug(const char* format, ...) {
  if (!debugEnabled()) return;
  va_list args;
  va_start(args, format);
  write(format, args);
  va_end(args);
}

}  // namespace ndi::log
