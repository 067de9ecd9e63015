// What the pipeline's steps share: the window, the module's references, and short forms of the
// settings calls they make.
#pragma once

#include <QString>
#include <string>

#include "media/frm_lumavex.h"
#include "settings/settings.h"

namespace pipeline {

std::u16string readSetting(const char16_t* name, const char16_t* defaultText);
// Reads a stored number with the default text the store is given and the caller's fallback.
std::int32_t readNumberSetting(const char16_t* name, const char16_t* defaultText,
                               std::int32_t fallback);
void writeSetting(const char16_t* name, const std::u16string& value);
void writeNumberSetting(const char16_t* name, std::int32_t value);

std::u16string toWide(const QString& text);
QString fromWide(const std::u16string& text);

}  // namespace pipeline
