/*
 * Text conversions at the interface edge, handed to the platform's lossy UTF routines, and an
 * ASCII case-insensitive comparison; a null UTF-16 pointer becomes an empty string.
 */
#include "engine/core/boundary.h"

#include <cctype>

#include "platform/text/utf.h"

namespace engine {

std::string toUtf8(const char16_t* text) {
  return text ? text::toUtf8Lossy(text) : std::string();
}

std::u16string toUtf16(const std::string& text) {
  return text::toUtf16Lossy(text);
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace engine
