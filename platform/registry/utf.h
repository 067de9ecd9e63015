// The registry's case folding, and the UTF-8 and UTF-16 conversions (platform/text) under the
// registry's names. The registry keeps names and text as UTF-16, as Windows does, and its file
// and messages are UTF-8; the settings store uses these to put names into its error messages.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/utf.h"

namespace registry {

using text::toUtf8Lossy;
using text::utf16ToUtf8;
using text::utf8ToUtf16;

// Names are compared by their upper-case form, one UTF-16 unit at a time, as Windows does:
// ASCII always, other characters of the Basic Multilingual Plane by the C library's
// C.UTF-8 simple mapping (only ASCII if that locale is missing); surrogates stay as they are.
char16_t foldUnit(char16_t c);
std::u16string foldCase(std::u16string_view in);

}  // namespace registry
