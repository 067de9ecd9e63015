#include "platform/registry/utf.h"

#include <locale.h>
#include <wctype.h>

namespace registry {

namespace {

bool isSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

}  // namespace

char16_t foldUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (isSurrogate(c)) return c;
  // Built into glibc, so present on every system we run on; the process keeps it for its life.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  wint_t upper = towupper_l(static_cast<wint_t>(c), utf8);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

std::u16string foldCase(std::u16string_view in) {
  std::u16string out(in);
  for (char16_t& c : out) c = foldUnit(c);
  return out;
}

}  // namespace registry
