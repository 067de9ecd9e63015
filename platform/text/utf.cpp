/*
 * Converts between UTF-8 and UTF-16 by hand, one code point at a time. The UTF-16 side joins a
 * high surrogate with the low one right after it and writes the code point as one to four UTF-8
 * bytes. The UTF-8 side decodes one sequence at a time and writes one or two UTF-16 units. Each
 * direction has a single worker with a lossy flag: the strict entry points stop at the first bad
 * unit or byte and return false, while the lossy ones write U+FFFD and go on.
 */
#include "platform/text/utf.h"

#include <optional>

namespace text {

namespace {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHigh(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Converts, replacing unpaired surrogates by U+FFFD when `lossy`, else failing on them.
bool convert16To8(std::u16string_view in, std::string& out, bool lossy) {
  out.clear();
  // Each UTF-16 unit gives at least one byte, so the input length is a lower bound for the output.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (isHigh(c) && i + 1 < in.size() && isLow(in[i + 1])) {
      // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
      // written as four bytes.
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (in[i + 1] - 0xDC00));
      ++i;
    } else if (isHigh(c) || isLow(c)) {
      // A strict failure leaves `out` holding only the text converted so far.
      if (!lossy) return false;
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, c);
    }
  }
  return true;
}

}  // namespace

bool utf16ToUtf8(std::u16string_view in, std::string& out) {
  return convert16To8(in, out, false);
}

std::string toUtf8Lossy(std::u16string_view in) {
  std::string out;
  convert16To8(in, out, true);
  return out;
}

namespace {

// The code point of the sequence at `in[i]`, and its length in `length`; nothing when the
// sequence is malformed, overlong, a surrogate or cut short.
std::optional<char32_t> decodeUtf8(std::string_view in, std::size_t i, std::size_t* length) {
  const auto b0 = static_cast<unsigned char>(in[i]);
  *length = 1;
  if (b0 < 0x80) return b0;
  int extra;
  char32_t cp;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // The lead byte needs `extra` bytes after it. For example, lead E2 with only one byte left in
  // the input is cut short.
  if (in.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, which is below the 0x80 minimum for a two-byte
  // sequence.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  *length = std::size_t(extra) + 1;
  return cp;
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Converts, replacing each byte that starts no valid sequence by U+FFFD when `lossy`, else
// failing on it.
bool convert8To16(std::string_view in, std::u16string& out, bool lossy) {
  out.clear();
  // Each byte gives at most one UTF-16 unit, so this reservation is never exceeded.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> cp = decodeUtf8(in, i, &length);
    // When decoding fails, `length` stays 1. Lossy mode therefore moves past one byte and writes
    // one U+FFFD for each bad byte.
    if (!cp && !lossy) return false;
    appendUtf16(out, cp.value_or(0xFFFD));
    i += length;
  }
  return true;
}

}  // namespace

bool utf8ToUtf16(std::string_view in, std::u16string& out) {
  return convert8To16(in, out, false);
}

std::u16string toUtf16Lossy(std::string_view in) {
  std::u16string out;
  convert8To16(in, out, true);
  return out;
}

}  // namespace text
