/*
 * Writes the engine's log lines to stderr, each with its part prefix and, for an object, its
 * current name. Debug lines are dropped unless the environment flag is on. printable escapes text
 * for a line, and Limited thins out repeated lines.
 */
#include "engine/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace engine {

namespace {
// vsnprintf cuts a message at 1023 characters, and each line is then written with a single
// fprintf. An empty name leaves out the name field.
void write(const char* part, const char* format, va_list args, const std::string& name = {}) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  if (name.empty())
    std::fprintf(stderr, "%s: %s\n", part, line);
  else
    std::fprintf(stderr, "%s: %s: %s\n", part, name.c_str(), line);
}
}  // namespace

bool Log::debugEnabled() {
  // The static is initialised once, so a later change to the environment variable has no effect.
  // An empty value and "0" both leave debug off.
  static const bool enabled = [] {
    const char* v = std::getenv("LUMAVEX_ENGINE_DEBUG");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return enabled;
}

void Log::warn(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  write(part_, format, args);
  va_end(args);
}

void Log::debug(const char* format, ...) const {
  if (!debugEnabled()) return;
  va_list args;
  va_start(args, format);
  write(part_, format, args);
  va_end(args);
}

void ObjectLog::rename(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::string ObjectLog::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void ObjectLog::warn(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  write("engine", format, args, name());
  va_end(args);
}

void ObjectLog::debug(const char* format, ...) const {
  if (!Log::debugEnabled()) return;
  va_list args;
  va_start(args, format);
  write("engine", format, args, name());
  va_end(args);
}

std::string Log::printable(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    // The test runs before each character is added, so the output can pass maxBytes by up to three
    // escape characters, with "..." on top.
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(ch);
    // A backslash is escaped too, so text that contains "\x41" cannot pass for an escape.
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

int Log::Limited::admit(std::int64_t now_ns) {
  std::lock_guard lock(mutex_);
  // With an interval of one second: a call at 0 returns 0, three calls before 1 s each return -1,
  // and a call at 1.2 s returns 3 and starts a new interval.
  if (now_ns < next_ns_) {
    ++held_;
    return -1;
  }
  next_ns_ = now_ns + std::chrono::nanoseconds(interval_).count();
  return std::exchange(held_, 0);
}

}  // namespace engine
