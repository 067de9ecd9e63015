// UTF-8 and UTF-16 conversions. The registry keeps names and text as UTF-16, as Windows does, and
// the engine's interfaces carry UTF-16 text; files, messages and logs are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Strict conversions: false on an unpaired surrogate (UTF-16) or a malformed, overlong or
// surrogate sequence (UTF-8). `out` is replaced.
bool utf16ToUtf8(std::u16string_view in, std::string& out);
bool utf8ToUtf16(std::string_view in, std::u16string& out);

// For messages and names that must come through whatever they hold: an unpaired surrogate, or
// a byte that starts no valid UTF-8 sequence, becomes U+FFFD.
std::string toUtf8Lossy(std::u16string_view in);
std::u16string toUtf16Lossy(std::string_view in);

}  // namespace text
