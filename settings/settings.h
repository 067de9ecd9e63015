// The user's settings: named text values under one key of the current user's registry
// ("\Software\Cordalis\LUMAVEX-2021"), read with a default, written and deleted through
// AccessSetting, and the one rule by which callers read a stored number back.
//
// Every AccessSetting call opens the key (creating it if absent), does its one operation and
// closes the key: nothing is cached, so each read sees what the registry holds at that moment.
// Threading: any thread, though the program calls it from the GUI thread only. It may block on
// the file lock and on flushing the file to disk.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace settings {

// The store's errors. what() is UTF-8, e.g. "Invalid data type for 'Monitor_Index'".
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// operation "ler": the stored text of value `name`, or `value` (the default) if there is none;
//   a value of zero size reads as empty text, REG_EXPAND_SZ text is returned unexpanded, and a
//   value of another type raises "Invalid data type for '<name>'"; a value that cannot be read
//   after it was found raises "Failed to get data for '<name>'".
// operation "escrever": stores `value` as REG_SZ text under `name`, replacing a value of any type,
//   and returns "OK"; raises "Failed to set data for '<name>'" if the registry refuses.
// operation "excluir": deletes value `name` if there is one, returns "OK"; never raises.
// any other operation (compared exactly: "LER" is another operation): returns empty text.
// Every operation first opens the key, creating it if absent, and a key that cannot be opened
// reads as holding no values (writes then raise; deletes do nothing). The key is closed on every
// path, also when raising.
std::u16string AccessSetting(const std::u16string& operation, const std::u16string& name,
                             const std::u16string& value);

// A stored number, or `fallback`. Accepted: spaces (U+0020 only) first; then an optional "+" or
// "-"; then either decimal digits, or hexadecimal digits of either case after one of "$", "x",
// "X", "0x", "0X"; at least one digit and nothing after the digits. Decimal must fit a signed
// 32-bit integer. Hexadecimal is a 32-bit two's-complement pattern: "$FFFFFFFF" is -1; leading
// zeros are free, but a value of more than 32 bits gives the fallback; a sign before the prefix
// negates the pattern in 32 bits ("-$10" is -16, "-0x80000000" is the lowest integer, and
// "-$FFFFFFFF" is 1). Anything else, empty text included, gives the fallback.
std::int32_t readNumber(std::u16string_view text, std::int32_t fallback);

// A number as stored: signed decimal, no leading zeros or blanks ("-1", "0", "1920").
std::u16string decimalText(std::int32_t number);

}  // namespace settings
