#include "engine/ndi/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ndi::log {
namespace {

void write(const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "ndi: %s\n", line);  // one call per line keeps threads' lines whole
}

}  // namespace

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
