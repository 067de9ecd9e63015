#include "settings/settings.h"

#include <limits>

#include "platform/registry/registry.h"
#include "platform/registry/utf.h"

namespace settings {

namespace {

constexpr std::u16string_view kKeyPath = u"\\Software\\Cordalis\\LUMAVEX-2021";

// Closes the key however the call ends. Closing a key that failed to open is refused harmlessly.
class KeyCloser {
 public:
  explicit KeyCloser(registry::Key key) : key_(key) {}
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;
  ~KeyCloser() { registry::closeKey(key_); }

 private:
  registry::Key key_;
};

[[noreturn]] void raise(const char* what, const std::u16string& name) {
  throw SettingsError(std::string(what) + " '" + registry::toUtf8Lossy(name) + "'");
}

}  // namespace

std::u16string AccessSetting(const std::u16string& operation, const std::u16string& name,
                             const std::u16string& value) {
  registry::Key key;
  // The outcome is not examined: a key that failed to open is no key, and the calls below are
  // refused on it, which gives the documented behaviour of an unreadable store.
  registry::createKey(registry::Root::CurrentUser, kKeyPath, &key);
  KeyCloser closer(key);
  // The registry takes names as C strings, which end at the first null.
  std::u16string_view valueName = std::u16string_view(name).substr(0, name.find(u'\0'));

  if (operation == u"ler") {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (registry::queryValue(key, valueName, &type, nullptr, &size) != registry::ERROR_SUCCESS) {
      return value;
    }
    if (size == 0) return {};
    std::u16string buffer((size + 1) / 2, u'\0');
    if (registry::queryValue(key, valueName, &type, buffer.data(), &size) !=
        registry::ERROR_SUCCESS) {
      raise("Failed to get data for", name);
    }
    if (type != registry::REG_SZ && type != registry::REG_EXPAND_SZ) {
      raise("Invalid data type for", name);
    }
    // The value may have shrunk since it was measured; an odd last byte is no character.
    buffer.resize(size / 2);
    return buffer.substr(0, buffer.find(u'\0'));
  }
  if (operation == u"escrever") {
    constexpr std::size_t kMaxUnits = std::numeric_limits<std::uint32_t>::max() / 2 - 1;
    if (value.size() > kMaxUnits ||
        registry::setValue(key, valueName, registry::REG_SZ, value.c_str(),
                           static_cast<std::uint32_t>((value.size() + 1) * 2)) !=
            registry::ERROR_SUCCESS) {
      raise("Failed to set data for", name);
    }
    return u"OK";
  }
  if (operation == u"excluir") {
    registry::deleteValue(key, valueName);
    return u"OK";
  }
  return {};
}

std::int32_t readNumber(std::u16string_view text, std::int32_t fallback) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i == n) return fallback;
  std::uint64_t magnitude = 0;
  for (; i < n; ++i) {
    char16_t c = text[i];
    int digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (hex && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (hex && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      return fallback;
    }
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // Checked at every digit, so the 64-bit sum never overflows.
    if (magnitude > 0xFFFFFFFFu) return fallback;
  }
  if (!hex) {
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (magnitude > limit) return fallback;
  }
  // Negation in 32-bit unsigned arithmetic wraps as two's complement does, with no overflow.
  auto pattern = static_cast<std::uint32_t>(magnitude);
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

std::u16string decimalText(std::int32_t number) {
  std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace settings
