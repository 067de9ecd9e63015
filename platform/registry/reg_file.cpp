#include "platform/registry/reg_file.h"

#include <algorithm>
#include <cstdio>

#include "platform/registry/registry.h"
#include "platform/registry/utf.h"

namespace registry::detail {

// --- The tree ---

// Keys are found through an index, as an export can hold tens of thousands of them under one
// parent and every section of the file looks its path up again.
Node* Node::child(std::u16string_view key) {
  auto it = childIndex.find(std::u16string(key));
  return it == childIndex.end() ? nullptr : &children[it->second];
}

const Node* Node::child(std::u16string_view key) const {
  return const_cast<Node*>(this)->child(key);
}

Node& Node::childOrAdd(std::u16string_view childName, std::u16string_view key) {
  if (Node* c = child(key)) return *c;
  childIndex.emplace(key, children.size());
  Node& added = children.emplace_back();
  added.name = childName;
  added.folded = key;
  return added;
}

Value* Node::value(std::u16string_view key) {
  auto it = valueIndex.find(std::u16string(key));
  return it == valueIndex.end() ? nullptr : &values[it->second];
}

const Value* Node::value(std::u16string_view key) const {
  return const_cast<Node*>(this)->value(key);
}

void Node::setValue(std::u16string_view valueName, std::u16string_view key, std::uint32_t type,
                    std::string data) {
  Value* v = value(key);
  if (v == nullptr) {
    valueIndex.emplace(key, values.size());
    v = &values.emplace_back();
    v->name = valueName;
    v->folded = key;
  }
  v->type = type;
  v->data = std::move(data);
  textAt = std::string::npos;
}

bool Node::eraseValue(std::u16string_view key) {
  auto found = valueIndex.find(std::u16string(key));
  if (found == valueIndex.end()) return false;
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(found->second));
  valueIndex.clear();
  for (std::size_t i = 0; i < values.size(); ++i) valueIndex.emplace(values[i].folded, i);
  textAt = std::string::npos;
  return true;
}

bool Node::eraseChild(std::u16string_view key) {
  auto found = childIndex.find(std::u16string(key));
  if (found == childIndex.end()) return false;
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(found->second));
  childIndex.clear();
  for (std::size_t i = 0; i < children.size(); ++i) childIndex.emplace(children[i].folded, i);
  return true;
}

Node* findKey(Node& root, const std::vector<std::u16string>& folded) {
  Node* node = &root;
  for (const std::u16string& name : folded) {
    node = node->child(name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

const Node* findKey(const Node& root, const std::vector<std::u16string>& folded) {
  return findKey(const_cast<Node&>(root), folded);
}

namespace {

bool validName(std::u16string_view name, bool allowBackslash) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c < 0x20 || (!allowBackslash && c == u'\\')) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool validKeyName(std::u16string_view name) {
  return !name.empty() && name.size() <= 255 && validName(name, false);
}

bool validValueName(std::u16string_view name) {
  return name.size() <= 16383 && validName(name, true);
}

// --- Reading ---

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_CURRENT_USER";

std::size_t lineOf(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Turns the file's bytes into UTF-8 text without a BOM, checking that the text is well formed.
// `text` is then a part of `bytes` when they are UTF-8 already, else the whole of `converted`.
bool decodeText(std::string_view bytes, std::string& converted, std::string_view& text,
                ParseError& error) {
  auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  bool utf16le = bytes.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE;
  bool utf16be = bytes.size() >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF;
  if (utf16le || utf16be) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned lo = utf16le ? byteAt(i) : byteAt(i + 1);
      unsigned hi = utf16le ? byteAt(i + 1) : byteAt(i);
      units += static_cast<char16_t>(lo | (hi << 8));
    }
    if (bytes.size() % 2 != 0) {
      error = {1 + static_cast<std::size_t>(std::count(units.begin(), units.end(), u'\n')),
               "the UTF-16 file ends in the middle of a character"};
      return false;
    }
    if (!utf16ToUtf8(units, converted)) {
      // Find the line of the first unpaired surrogate for the message.
      std::size_t line = 1;
      for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t c = units[i];
        if (c == u'\n') ++line;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
          ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          break;
        }
      }
      error = {line, "the UTF-16 text holds an unpaired surrogate"};
      return false;
    }
    text = converted;
    return true;
  }
  std::string_view body = bytes;
  if (body.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) {
    body.remove_prefix(3);
  }
  // Checked a part of about 1 MB at a time, each ending at a line end (so never inside a
  // character): converting the whole text at once would take twice its size again.
  constexpr std::size_t kPart = std::size_t{1} << 20;
  std::u16string scratch;
  std::size_t partStart = 0;
  bool wellFormed = true;
  while (partStart < body.size()) {
    std::size_t partEnd = partStart + kPart >= body.size() ? std::string_view::npos
                                                           : body.find('\n', partStart + kPart);
    if (partEnd == std::string_view::npos) partEnd = body.size();
    if (!utf8ToUtf16(body.substr(partStart, partEnd - partStart), scratch)) {
      wellFormed = false;
      break;
    }
    partStart = partEnd;
  }
  if (!wellFormed) {
    // Find the first bad line of the part by converting line by line.
    std::size_t start = partStart;
    while (start <= body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      if (!utf8ToUtf16(body.substr(start, end - start), scratch)) break;
      start = end + 1;
    }
    error = {lineOf(body, std::min(start, body.size())),
             "the text is not UTF-8 (save the file as UTF-8, or as UTF-16 with a BOM)"};
    return false;
  }
  text = body;
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Nothing, or a comment, is left on the line.
bool restIsEmpty(std::string_view s) {
  s = skipBlanks(s);
  return s.empty() || s.front() == ';';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 0x20);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 0x20);
    if (a != b) return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::string_view text, Node& root, ParseError& error)
      : root_(root), error_(error), text_(text) {}

  bool run() {
    std::string_view first;
    nextLine(first);
    // A file with nothing in it is an empty hive: a person may empty it to start afresh.
    if (first.empty() && atEnd()) return true;
    first = skipBlanks(first);
    while (!first.empty() && isBlank(first.back())) first.remove_suffix(1);
    if (first != kHeader) {
      return fail("the first line must be \"" + std::string(kHeader) + "\"");
    }
    std::string_view line;
    while (nextLine(line)) {
      line = skipBlanks(line);
      if (line.empty() || line.front() == ';') continue;
      bool ok;
      if (line.front() == '[') {
        ok = section(line.substr(1));
      } else if (line.front() == '@' || line.front() == '"') {
        ok = value(line);
      } else {
        ok = fail("expected a [key] line, a \"name\"=value line, an @=value line or a ; comment");
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  // The text is taken a line at a time, as it comes: a list of its lines would cost 16 bytes for
  // each, sixteen times the size of a file of empty lines. There is one line more than there are
  // line feeds.
  bool atEnd() const { return next_ > text_.size(); }

  // The next line without its line end, which becomes the current one; false after the last.
  bool nextLine(std::string_view& line) {
    if (atEnd()) return false;
    std::size_t end = text_.find('\n', next_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(next_, end - next_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    next_ = end + 1;
    ++lineNumber_;
    return true;
  }

  bool fail(std::string message) {
    error_.line = lineNumber_;
    error_.message = std::move(message);
    return false;
  }

  bool section(std::string_view s) {
    bool remove = !s.empty() && s.front() == '-';
    if (remove) s.remove_prefix(1);
    std::size_t close = s.rfind(']');
    if (close == std::string_view::npos) return fail("the key line has no closing ']'");
    if (!restIsEmpty(s.substr(close + 1))) return fail("unexpected text after the key's ']'");
    std::string_view path = s.substr(0, close);
    std::vector<std::u16string> names;
    std::size_t start = 0;
    bool firstName = true;
    while (true) {
      std::size_t end = path.find('\\', start);
      std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
      if (firstName) {
        if (name.size() != kRoot.size() || !startsWithNoCase(name, kRoot)) {
          return fail("only keys under HKEY_CURRENT_USER can be kept in this file, not '" +
                      std::string(path) + "'");
        }
        firstName = false;
      } else {
        if (names.size() == kMaxKeyDepth) {
          return fail("the key is more than " + std::to_string(kMaxKeyDepth) +
                      " levels below HKEY_CURRENT_USER, deeper than the Windows registry allows");
        }
        std::u16string wide;
        utf8ToUtf16(name, wide);  // the whole text was checked already
        if (!validKeyName(wide)) {
          return fail("the key name '" + std::string(name) +
                      "' is empty, longer than 255 characters or holds a control character");
        }
        names.push_back(std::move(wide));
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    current_ = nullptr;
    underDeletedKey_ = remove;
    if (remove) {
      if (names.empty()) return fail("HKEY_CURRENT_USER itself cannot be deleted");
      Node* parent = &root_;
      for (std::size_t i = 0; parent != nullptr && i + 1 < names.size(); ++i) {
        parent = parent->child(foldCase(names[i]));
      }
      if (parent != nullptr) parent->eraseChild(foldCase(names.back()));
      return true;
    }
    Node* node = &root_;
    for (const std::u16string& name : names) node = &node->childOrAdd(name, foldCase(name));
    current_ = node;
    return true;
  }

  // Reads quoted text after its opening quote; leaves `s` after the closing quote.
  bool quoted(std::string_view& s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        s.remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
          out += s[++i];
          continue;
        }
        return fail(
            "a backslash in quoted text must be followed by \\ or \" (write \\\\ for "
            "one backslash)");
      }
      out += c;
    }
    return fail("the quoted text has no closing quote on its line");
  }

  bool value(std::string_view s) {
    if (current_ == nullptr) {
      return fail(underDeletedKey_ ? "a value under a [-key] line that deletes the key"
                                   : "a value before the first [key] line");
    }
    std::u16string name;
    if (s.front() == '@') {
      s.remove_prefix(1);
    } else {
      s.remove_prefix(1);
      std::string utf8;
      if (!quoted(s, utf8)) return false;
      utf8ToUtf16(utf8, name);
      if (!validValueName(name)) {
        return fail("the value name is longer than 16383 characters or holds a control character");
      }
    }
    s = skipBlanks(s);
    if (s.empty() || s.front() != '=') return fail("expected '=' after the value name");
    s = skipBlanks(s.substr(1));
    std::u16string folded = foldCase(name);

    if (!s.empty() && s.front() == '-') {
      if (!restIsEmpty(s.substr(1))) return fail("unexpected text after '-'");
      current_->eraseValue(folded);
      return true;
    }
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      std::string utf8;
      if (!quoted(s, utf8)) return false;
      if (!restIsEmpty(s)) return fail("unexpected text after the closing quote");
      std::u16string text;
      utf8ToUtf16(utf8, text);
      current_->setValue(name, folded, REG_SZ, littleEndian16(text));
      return true;
    }
    if (startsWithNoCase(s, "dword:")) {
      s = skipBlanks(s.substr(6));
      std::uint32_t number = 0;
      std::size_t digits = 0;
      while (digits < s.size() && hexDigit(s[digits]) >= 0) {
        number = (number << 4) | static_cast<std::uint32_t>(hexDigit(s[digits]));
        ++digits;
      }
      if (digits == 0 || digits > 8) return fail("dword: needs 1 to 8 hexadecimal digits");
      if (!restIsEmpty(s.substr(digits))) return fail("unexpected text after the dword: digits");
      std::string data(4, '\0');
      for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
      current_->setValue(name, folded, REG_DWORD, std::move(data));
      return true;
    }
    std::uint32_t type;
    if (startsWithNoCase(s, "hex:")) {
      type = REG_BINARY;
      s.remove_prefix(4);
    } else if (startsWithNoCase(s, "hex(")) {
      s.remove_prefix(4);
      std::uint64_t number = 0;
      std::size_t digits = 0;
      while (digits < s.size() && hexDigit(s[digits]) >= 0 && number <= 0xFFFFFFFFu) {
        number = (number << 4) | static_cast<std::uint64_t>(hexDigit(s[digits]));
        ++digits;
      }
      if (digits == 0 || number > 0xFFFFFFFFu || s.substr(digits, 2) != "):") {
        return fail("hex( needs a type number of at most 8 hexadecimal digits, then \"):\"");
      }
      type = static_cast<std::uint32_t>(number);
      s.remove_prefix(digits + 2);
    } else {
      return fail("unknown kind of value: expected \"text\", dword:, hex: or hex(N):");
    }
    std::string data;
    if (!hexBytes(s, data)) return false;
    current_->setValue(name, folded, type, std::move(data));
    return true;
  }

  // Comma-separated bytes, continued on the next line after a `\`.
  bool hexBytes(std::string_view s, std::string& data) {
    while (true) {
      s = skipBlanks(s);
      if (s.empty() || s.front() == ';') return true;
      if (s.front() == '\\') {
        if (!skipBlanks(s.substr(1)).empty()) return fail("unexpected text after '\\'");
        if (!nextLine(s)) return fail("the file ends after a '\\' continuation");
        continue;
      }
      int high = hexDigit(s.front());
      if (high < 0) return fail("expected a hexadecimal byte such as 0a");
      s.remove_prefix(1);
      int low = s.empty() ? -1 : hexDigit(s.front());
      int byte = high;
      if (low >= 0) {
        byte = high * 16 + low;
        s.remove_prefix(1);
      }
      data += static_cast<char>(byte);
      s = skipBlanks(s);
      if (!s.empty() && s.front() == ',') {
        s.remove_prefix(1);
      } else if (!s.empty() && s.front() != '\\' && s.front() != ';') {
        return fail("expected ',' between hexadecimal bytes");
      }
    }
  }

  static std::string littleEndian16(const std::u16string& text) {
    std::string data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
      data += static_cast<char>(c & 0xFF);
      data += static_cast<char>(c >> 8);
    }
    data.append(2, '\0');
    return data;
  }

  Node& root_;
  ParseError& error_;
  std::string_view text_;
  std::size_t next_ = 0;        // where the line after the current one starts
  std::size_t lineNumber_ = 0;  // of the current line, from 1
  Node* current_ = nullptr;
  bool underDeletedKey_ = false;
};

}  // namespace

bool parseRegFile(std::string_view bytes, Node& root, ParseError& error) {
  std::string converted;
  std::string_view text;
  if (!decodeText(bytes, converted, text, error)) return false;
  return Parser(text, root, error).run();
}

// --- Writing ---

namespace {

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// The text of a REG_SZ that can be written quoted: one terminating null and nothing that the
// quoted form cannot carry.
bool plainText(const std::string& data, std::string& utf8) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i < data.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   (static_cast<unsigned char>(data[i + 1]) << 8));
  }
  if (units.back() != 0) return false;
  units.pop_back();
  for (char16_t c : units)
    if (c < 0x20) return false;
  return utf16ToUtf8(units, utf8);
}

// Names and text are ASCII in most hives, and a large one holds a great many: those go into the
// file as they are, the rest through the UTF-8 conversion.
bool isAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

void appendUtf8(std::string& out, std::u16string_view text) {
  if (!isAscii(text)) {
    out += toUtf8Lossy(text);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + text.size());
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Appends `count` ASCII characters, `charAt(i)` each, quoted as the file quotes text.
template <typename CharAt>
void appendQuotedAscii(std::string& out, std::size_t count, CharAt charAt) {
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < count; ++i) escapes += charAt(i) == '\\' || charAt(i) == '"';
  std::size_t at = out.size();
  out.resize(at + count + escapes + 2);
  char* p = out.data() + at;
  *p++ = '"';
  for (std::size_t i = 0; i < count; ++i) {
    const char c = charAt(i);
    if (c == '\\' || c == '"') *p++ = '\\';
    *p++ = c;
  }
  *p = '"';
}

void appendQuotedName(std::string& out, std::u16string_view name) {
  if (!isAscii(name)) {
    appendQuoted(out, toUtf8Lossy(name));
    return;
  }
  appendQuotedAscii(out, name.size(), [&](std::size_t i) { return static_cast<char>(name[i]); });
}

// A REG_SZ of printable ASCII with its one terminating null, written quoted; false for any other
// data, which plainText then judges.
bool appendAsciiText(std::string& out, const std::string& data) {
  const std::size_t size = data.size();
  if (size < 2 || size % 2 != 0 || data[size - 2] != 0 || data[size - 1] != 0) return false;
  for (std::size_t i = 0; i + 2 < size; i += 2) {
    const auto low = static_cast<unsigned char>(data[i]);
    if (data[i + 1] != 0 || low < 0x20 || low >= 0x80) return false;
  }
  appendQuotedAscii(out, size / 2 - 1, [&](std::size_t i) { return data[2 * i]; });
  return true;
}

void appendHex(std::string& out, std::size_t lineStart, const std::string& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
    if (i + 1 < data.size()) {
      out += ',';
      // Wrap where regedit does, so that no line passes 80 columns with its backslash.
      if (out.size() - lineStart >= 77) {
        out += "\\\n  ";
        lineStart = out.size() - 2;
      }
    }
  }
}

void appendValue(std::string& out, const Value& v) {
  std::size_t lineStart = out.size();
  if (v.name.empty()) {
    out += '@';
  } else {
    appendQuotedName(out, v.name);
  }
  out += '=';
  std::string text;
  if (v.type == REG_SZ && appendAsciiText(out, v.data)) {
    // Written.
  } else if (v.type == REG_SZ && plainText(v.data, text)) {
    appendQuoted(out, text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "dword:";
    for (int i = 3; i >= 0; --i) {
      const auto byte = static_cast<unsigned char>(v.data[i]);
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  } else {
    if (v.type == REG_BINARY) {
      out += "hex:";
    } else {
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
      out += prefix;
    }
    appendHex(out, lineStart, v.data);
  }
  out += '\n';
}

// The text being written: new text, and runs of the previous text that are copied in one piece
// once they end, as unchanged keys that follow each other in the tree follow each other there
// too.
class Writer {
 public:
  Writer(std::string_view previous, std::string& out) : previous_(previous), out_(out) {
    out_.clear();
    out_.reserve(previous.size() + 4096);
  }
  std::size_t size() const { return out_.size() + (runEnd_ - runBegin_); }
  // Whether the section recorded in `node` can be copied from the previous text.
  bool hasSection(const Node& node) const {
    return !previous_.empty() && node.textAt != std::string::npos &&
           node.textAt + node.textLength <= previous_.size();
  }
  // The path in the [..] line of a section of the previous text.
  std::string_view pathIn(std::size_t at, std::size_t length) const {
    std::string_view line = previous_.substr(at, length);
    return line.substr(1, line.find('\n') - 2);
  }
  void copySection(const Node& node) {
    if (runBegin_ == runEnd_ || node.textAt != runEnd_) {
      flush();
      runBegin_ = node.textAt;
    }
    runEnd_ = node.textAt + node.textLength;
  }
  // For new text.
  std::string& text() {
    flush();
    return out_;
  }
  void finish() { flush(); }

 private:
  void flush() {
    out_.append(previous_.substr(runBegin_, runEnd_ - runBegin_));
    runBegin_ = runEnd_ = 0;
  }
  std::string_view previous_;
  std::string& out_;
  std::size_t runBegin_ = 0, runEnd_ = 0;
};

// A key on the way from the root to the key being written, with its path as its [..] line spells
// it. Most keys are copied with their section and their children need no path, so a path is
// spelled out only when asked for.
struct OnTheWay {
  const Node* node;
  std::size_t nextChild = 0;
  // Where the key's section was in the previous text, if it can be copied from there; taken
  // before the section is written, which moves it.
  std::size_t previousAt = std::string::npos, previousLength = 0;
  bool spelled = false;
  std::string path;  // once spelled, when not in the previous text
};

// The path of way[k], spelled from that of the nearest key above it whose path is known, without
// recursion on the depth.
std::string_view pathOf(const Writer& writer, std::vector<OnTheWay>& way, std::size_t k) {
  const auto known = [&](const OnTheWay& key) -> std::string_view {
    if (key.previousAt != std::string::npos) {
      return writer.pathIn(key.previousAt, key.previousLength);
    }
    return key.spelled ? std::string_view(key.path) : std::string_view(kRoot);
  };
  std::size_t from = k;
  while (from > 0 && way[from].previousAt == std::string::npos && !way[from].spelled) --from;
  for (std::size_t i = from + 1; i <= k; ++i) {
    OnTheWay& key = way[i];
    key.path = known(way[i - 1]);
    key.path += '\\';
    appendUtf8(key.path, key.node->name);
    key.spelled = true;
  }
  return known(way[k]);
}

// Writes the key on top of `way`: its section copied from the previous text, or written anew.
void appendSection(Writer& writer, std::vector<OnTheWay>& way) {
  const Node& node = *way.back().node;
  const std::size_t at = writer.size();
  if (writer.hasSection(node)) {
    writer.copySection(node);
    node.textAt = at;
  } else if (way.size() > 1 || !node.values.empty()) {
    // The root has a section only when it holds values.
    const std::string_view pathText = pathOf(writer, way, way.size() - 1);
    std::string& out = writer.text();
    out += '[';
    out += pathText;
    out += "]\n";
    for (const Value& v : node.values) appendValue(out, v);
    out += '\n';
    node.textAt = at;
    node.textLength = out.size() - at;
  }
}

// Every key in the tree, each before its children, in their order, while the text stays within
// `limit`; false when it would not.
bool appendKeys(Writer& writer, const Node& root, std::size_t limit) {
  std::vector<OnTheWay> way;
  const auto enter = [&](const Node& node) {
    OnTheWay& key = way.emplace_back();
    key.node = &node;
    if (writer.hasSection(node)) key.previousAt = node.textAt, key.previousLength = node.textLength;
    appendSection(writer, way);
  };
  enter(root);
  while (!way.empty()) {
    if (writer.size() > limit) return false;
    OnTheWay& top = way.back();
    if (top.nextChild == top.node->children.size()) {
      way.pop_back();
    } else {
      enter(top.node->children[top.nextChild++]);
    }
  }
  return writer.size() <= limit;
}

}  // namespace

bool writeRegFile(const Node& root, std::size_t limit, std::string& text,
                  std::string_view previous) {
  Writer writer(previous, text);
  writer.text() += kHeader;
  writer.text() += "\n\n";
  if (!appendKeys(writer, root, limit)) return false;
  writer.finish();
  return true;
}

}  // namespace registry::detail
