// UTF-8 and UTF-16 conversions and the registry's case folding. The registry keeps names and text
// as UTF-16, as Windows does, and its file and messages are UTF-8; the settings store uses these
// to put names into its error messages.
#pragma once

#include <string>
#include <string_view>

namespace registry {

// Strict conversions: false on an unpaired surrogate (UTF-16) or a malformed, overlong or
// surrogate sequence (UTF-8). `out` is replaced.
bool utf16ToUtf8(std::u16string_view in, std::string& out);
bool utf8ToUtf16(std::string_view in, std::u16string& out);

// For messages: an unpaired surrogate becomes U+FFFD.
std::string toUtf8Lossy(std::u16string_view in);

// Names are compared by their upper-case form, one UTF-16 unit at a time, as Windows does:
// ASCII always, other characters of the Basic Multilingual Plane by the C library's
// C.UTF-8 simple mapping (only ASCII if that locale is missing); surrogates stay as they are.
char16_t foldUnit(char16_t c);
std::u16string foldCase(std::u16string_view in);

}  // namespace registry
