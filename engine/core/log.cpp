#include "engine/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine::log {

namespace {
void write(const char* format, va_list args) {
  // One fprintf per line keeps lines from different threads whole.
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "engine: %s\n", line);
}
}  // namespace

bool debugEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("LUMAVEX_ENGINE_DEBUG");
    return v && *v && std::strcmp(v, "0") != 0;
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

}  // namespace engine::log
