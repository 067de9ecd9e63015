// The .reg text form: what is read, what is refused (with its line), and what is written.
#include "platform/registry/reg_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/utf.h"
#include "tests/settings/temp_hive.h"

namespace {

using registry::detail::Node;
using registry::detail::ParseError;
using registry::detail::Value;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n";

// Gives the bytes a text value holds: each UTF-16 unit as its low byte then its high byte,
// whatever the machine's order, then one null unit unless `terminate` is false. u"ab" gives 61 00
// 62 00 00 00, six bytes, or four without the null; the camera emoji is a surrogate pair and so
// takes four bytes.
std::string bytesOf(std::u16string_view text, bool terminate = true) {
  std::string data;
  for (char16_t c : text) {
    data += static_cast<char>(c & 0xFF);
    data += static_cast<char>(c >> 8);
  }
  // The terminating null is a whole UTF-16 unit, so two zero bytes; leaving it out is how the
  // hex(1) cases make text that the quoted form cannot carry.
  if (terminate) data.append(2, '\0');
  return data;
}

// A DWORD's four bytes, least significant first: 42 gives 2a 00 00 00, and 255, read from
// DWORD:FF, gives ff 00 00 00.
std::string dwordBytes(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

// Concatenates `times` copies; 40,000 copies of the 35-byte comment line in the refused table make
// 1,400,000 bytes, more than a megabyte.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A key path of `levels` names below the root, "\\a\\a...".
std::string deepPath(std::size_t levels) {
  // Three levels give \a\a\a; after HKEY_CURRENT_USER that names a key three levels down, so 512
  // is the deepest a file may hold, and 513 or 50,000 levels are refused.
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) path += "\\a";
  return path;
}

// The whole text for `root`, however long.
std::string textOf(const Node& root, std::string_view previous = {}) {
  std::string text;
  // A limit of std::string::npos leaves the text unbounded, and EXPECT_TRUE fails the calling test
  // if writing is refused anyway; a non-empty `previous` lets sections of unchanged keys be copied
  // from it.
  EXPECT_TRUE(registry::detail::writeRegFile(root, std::string::npos, text, previous));
  return text;
}

// Looks a value up the way the tree keeps names, folded: each path part and the value name are
// folded first, so callers may use any case, as {u"d"} does for a key written as D. Gives null
// when either the key or the value is missing. The vector is taken by value because it is folded
// in place.
const Value* find(const Node& root, std::vector<std::u16string> path, std::u16string_view name) {
  for (auto& p : path) p = registry::foldCase(p);
  const Node* key = registry::detail::findKey(root, path);
  return key ? key->value(registry::foldCase(name)) : nullptr;
}

// One file that must parse: kHeader then `body`, after which the value `name` under the key path
// `key` must exist with exactly `type` and `data`.
struct Accepted {
  const char* what;
  std::string body;  // after the header line
  std::u16string name;
  std::uint32_t type;
  std::string data;
  // Nearly every case writes under [HKEY_CURRENT_USER\K]; the case with a ']' inside a key name
  // sets its own path.
  std::vector<std::u16string> key = {u"K"};
};

TEST(RegFileRead, AcceptedLinesTable) {
  // Beyond the plain forms, the table pins these rules: a value name repeated in another case
  // replaces the earlier value, a section repeated in another case adds to the same key, dword
  // takes one to eight digits in either case, hex(1) keeps exactly the bytes given with no null
  // added, bytes may have one digit and blanks around them, ';' starts a comment only outside
  // quotes, and in [HKEY_CURRENT_USER\K]x] the last ']' ends the name, giving the key K]x.
  const std::vector<Accepted> cases = {
      {"quoted text", "[HKEY_CURRENT_USER\\K]\n\"v\"=\"abc\"\n", u"v", registry::REG_SZ,
       bytesOf(u"abc")},
      {"empty text", "[HKEY_CURRENT_USER\\K]\n\"v\"=\"\"\n", u"v", registry::REG_SZ, bytesOf(u"")},
      {"escapes", "[HKEY_CURRENT_USER\\K]\n\"v\"=\"C:\\\\dir\\\\\\\"q\\\"\"\n", u"v",
       registry::REG_SZ, bytesOf(u"C:\\dir\\\"q\"")},
      {"escaped name", "[HKEY_CURRENT_USER\\K]\n\"a \\\"b\\\" \\\\c\"=\"x\"\n", u"a \"b\" \\c",
       registry::REG_SZ, bytesOf(u"x")},
      {"non-ASCII", "[HKEY_CURRENT_USER\\K]\n\"Saída\"=\"Primário 🎥\"\n", u"Saída",
       registry::REG_SZ, bytesOf(u"Primário 🎥")},
      {"default value", "[HKEY_CURRENT_USER\\K]\n@=\"d\"\n", u"", registry::REG_SZ, bytesOf(u"d")},
      {"empty quoted name is the default", "[HKEY_CURRENT_USER\\K]\n\"\"=\"d\"\n", u"",
       registry::REG_SZ, bytesOf(u"d")},
      {"dword", "[HKEY_CURRENT_USER\\K]\n\"v\"=dword:0000002a\n", u"v", registry::REG_DWORD,
       dwordBytes(42)},
      {"dword short, upper case", "[HKEY_CURRENT_USER\\K]\n\"v\"=DWORD:FF\n", u"v",
       registry::REG_DWORD, dwordBytes(255)},
      {"dword all bits", "[HKEY_CURRENT_USER\\K]\n\"v\"=dword:ffffffff\n", u"v",
       registry::REG_DWORD, dwordBytes(0xFFFFFFFF)},
      {"binary", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:de,ad,be,ef\n", u"v", registry::REG_BINARY,
       "\xde\xad\xbe\xef"},
      {"binary empty", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:\n", u"v", registry::REG_BINARY, ""},
      {"expand text", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(2):25,00,41,00,25,00,00,00\n", u"v",
       registry::REG_EXPAND_SZ, bytesOf(u"%A%")},
      {"continued hex", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(7):61,00,00,\\\n  00,00,00\n", u"v",
       registry::REG_MULTI_SZ, std::string("a\0\0\0\0\0", 6)},
      {"qword", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(b):01,00,00,00,00,00,00,00\n", u"v",
       registry::REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {"none", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(0):\n", u"v", registry::REG_NONE, ""},
      {"any type number", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(ffffffff):01\n", u"v", 0xFFFFFFFF,
       "\x01"},
      {"text as hex(1), no null", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(1):61,00\n", u"v",
       registry::REG_SZ, bytesOf(u"a", false)},
      {"one-digit bytes", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:1,a\n", u"v", registry::REG_BINARY,
       "\x01\x0a"},
      {"blanks around = and bytes", "[HKEY_CURRENT_USER\\K]\n  \"v\" \t= hex: 01 , 02 ,\\\n\t03\n",
       u"v", registry::REG_BINARY, "\x01\x02\x03"},
      {"comments after values", "[HKEY_CURRENT_USER\\K] ; key\n\"v\"=\"a;b\" ; note\n", u"v",
       registry::REG_SZ, bytesOf(u"a;b")},
      {"comment after dword", "[HKEY_CURRENT_USER\\K]\n\"v\"=dword:1 ; one\n", u"v",
       registry::REG_DWORD, dwordBytes(1)},
      {"comment after hex", "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:01,02 ; two\n", u"v",
       registry::REG_BINARY, "\x01\x02"},
      {"last of a repeated value counts", "[HKEY_CURRENT_USER\\K]\n\"v\"=\"1\"\n\"V\"=\"2\"\n",
       u"v", registry::REG_SZ, bytesOf(u"2")},
      {"repeated section in another case",
       "[HKEY_CURRENT_USER\\K]\n\"v\"=\"1\"\n[hkey_current_user\\k]\n\"w\"=\"2\"\n", u"w",
       registry::REG_SZ, bytesOf(u"2")},
      {"CRLF line ends", "[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"a\"\r\n", u"v", registry::REG_SZ,
       bytesOf(u"a")},
      {"no newline at the end", "[HKEY_CURRENT_USER\\K]\n\"v\"=\"a\"", u"v", registry::REG_SZ,
       bytesOf(u"a")},
      {"key name with ]",
       "[HKEY_CURRENT_USER\\K]x]\n\"v\"=\"a\"\n",
       u"v",
       registry::REG_SZ,
       bytesOf(u"a"),
       {u"K]x"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree for each case, so a value left by one case cannot satisfy the next; a failed
    // parse prints its line and message.
    Node root;
    ParseError error;
    ASSERT_TRUE(registry::detail::parseRegFile(kHeader + c.body, root, error))
        << error.line << ": " << error.message;
    const Value* v = find(root, c.key, c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.data);
  }
}

TEST(RegFileRead, DeletionsApplyInOrder) {
  Node root;
  ParseError error;
  ASSERT_TRUE(registry::detail::parseRegFile(std::string(kHeader) +
                                                 "[HKEY_CURRENT_USER\\A\\B]\n\"v\"=\"1\"\n"
                                                 "\"w\"=\"2\"\n\"v\"=-\n"
                                                 "[HKEY_CURRENT_USER\\C]\n"
                                                 "[HKEY_CURRENT_USER\\D]\n\"x\"=\"3\"\n"
                                                 "[-HKEY_CURRENT_USER\\C]\n"
                                                 "[HKEY_CURRENT_USER\\E]\n\"y\"=\"4\"\n",
                                             root, error))
      << error.message;
  // The value v was set and then deleted by "v"=-, so it is gone, while w, set in between, stays.
  EXPECT_EQ(find(root, {u"A", u"B"}, u"v"), nullptr);
  EXPECT_NE(find(root, {u"A", u"B"}, u"w"), nullptr);
  EXPECT_EQ(root.child(u"C"), nullptr);  // names are kept folded to upper case
  // The keys after the deleted one are still found, and new ones too.
  EXPECT_NE(find(root, {u"d"}, u"x"), nullptr);
  EXPECT_NE(find(root, {u"e"}, u"y"), nullptr);
  // A, D and E: deleting C removed C alone, and A counts once although only A\B was named.
  EXPECT_EQ(root.children.size(), 3u);
}

TEST(RegFileRead, EmptyFileIsAnEmptyHive) {
  // An empty file, a UTF-8 byte order mark alone and a UTF-16 little-endian mark alone each give a
  // tree with no keys: the header is not asked of a file with no text.
  for (std::string bytes : {std::string(), std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE")}) {
    Node root;
    ParseError error;
    EXPECT_TRUE(registry::detail::parseRegFile(bytes, root, error)) << error.message;
    EXPECT_TRUE(root.children.empty());
  }
}

TEST(RegFileRead, Utf16BothWaysAndUtf8WithBom) {
  const std::string text = std::string(kHeader) + "[HKEY_CURRENT_USER\\K]\n\"v\"=\"Saída\"\n";
  std::string le = testing_support::regeditExport(text);
  // `be` starts as a copy of `le`; its first two bytes become FE FF and each later pair is
  // swapped, which turns little-endian UTF-16 behind a two-byte mark into big-endian.
  std::string be = le;
  be[0] = '\xFE', be[1] = '\xFF';
  for (std::size_t i = 2; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  // The same key and value reach the tree from UTF-16 in either byte order and from UTF-8 behind
  // EF BB BF, and each gives the same stored UTF-16 bytes.
  for (const std::string& bytes : {le, be, "\xEF\xBB\xBF" + text}) {
    Node root;
    ParseError error;
    ASSERT_TRUE(registry::detail::parseRegFile(bytes, root, error)) << error.message;
    const Value* v = find(root, {u"K"}, u"v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, bytesOf(u"Saída"));
  }
}

// The address space this process has mapped, in bytes.
[[maybe_unused]] std::uint64_t mappedBytes() {
  // VmSize is given in kB, so a line such as "VmSize:  123456 kB" gives 123456 × 1024 bytes;
  // std::stoull skips the blanks and stops at " kB". Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Reading keeps no list of the file's lines, which took sixteen times the size of a file of
// empty lines (4.8 GB for one within the size limit). Parsed in a child process whose address
// space may grow by 256 MB only, far below what such a list of 64 MB of empty lines needs.
TEST(RegFileRead, NoMemoryForEachLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer maps its own memory beyond any cap";
#else
  // 64 << 20 is 67,108,864 newlines. The text is made before fork, so the child's starting address
  // space already counts it and the cap measures only what parsing adds.
  const std::string text = std::string(kHeader) + std::string(std::size_t{64} << 20, '\n');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit cap {};
    // Soft and hard limits alike, so the child cannot raise the cap again; RLIMIT_AS covers every
    // mapping, so an allocation past it makes operator new throw bad_alloc.
    cap.rlim_cur = cap.rlim_max = mappedBytes() + (std::uint64_t{256} << 20);
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    // Each outcome leaves by _exit, which skips exit handlers and stdio flushing in the forked
    // copy of the test process; the exit code tells the parent which outcome it was.
    try {
      Node root;
      ParseError error;
      ::_exit(registry::detail::parseRegFile(text, root, error) ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  // waitpid must reap this very child, and WIFEXITED rules out death by a signal before the exit
  // code is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not parsed, 2: out of memory, 3: no cap";
#endif
}

TEST(RegFileRead, KeepsNamesAsFirstSpelled) {
  Node root;
  ParseError error;
  ASSERT_TRUE(registry::detail::parseRegFile(
      std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\MiXed]\n\"Name\"=\"1\"\n"
                             "[HKEY_CURRENT_USER\\SOFTWARE\\mixed]\n\"NAME\"=\"2\"\n",
      root, error));
  // One key under the root and one under it: the second section, spelled SOFTWARE\mixed, found the
  // keys of the first rather than adding new ones.
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].name, u"Software");
  ASSERT_EQ(root.children[0].children.size(), 1u);
  EXPECT_EQ(root.children[0].children[0].name, u"MiXed");
  ASSERT_EQ(root.children[0].children[0].values.size(), 1u);
  // The names keep the spelling the first section gave them, while the data is that of the later
  // line, "NAME"="2".
  EXPECT_EQ(root.children[0].children[0].values[0].name, u"Name");
  EXPECT_EQ(root.children[0].children[0].values[0].data, bytesOf(u"2"));
}

// One file that must be refused, with the 1-based line the error names.
struct Refused {
  std::string text;  // the whole file
  std::size_t line;
  const char* message;  // a part of the message
};

TEST(RegFileRead, RefusedFilesTable) {
  const std::string h = kHeader;
  const std::vector<Refused> cases = {
      {"REGEDIT4\n[HKEY_CURRENT_USER\\K]\n", 1, "first line"},
      {"\n" + h, 1, "first line"},
      {"Windows Registry Editor Version 5.01\n", 1, "first line"},
      {h + "\"v\"=\"a\"\n", 2, "before the first [key]"},
      {h + "[HKEY_CURRENT_USER\\K]\ngarbage\n", 3, "expected a [key] line"},
      {h + "[HKEY_CURRENT_USER\\K]\n# not a comment in .reg\n", 3, "expected a [key] line"},
      {h + "[HKEY_LOCAL_MACHINE\\Software]\n", 2, "only keys under HKEY_CURRENT_USER"},
      {h + "[HKCU\\Software]\n", 2, "only keys under HKEY_CURRENT_USER"},
      {h + "[HKEY_CURRENT_USER\\K\n", 2, "no closing ']'"},
      {h + "[HKEY_CURRENT_USER\\K] x\n", 2, "after the key's ']'"},
      {h + "[HKEY_CURRENT_USER\\A\\\\B]\n", 2, "key name '' is empty"},
      {h + "[HKEY_CURRENT_USER\\A\\]\n", 2, "is empty"},
      {h + "[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\n", 2, "longer than 255"},
      {h + "[-HKEY_CURRENT_USER]\n", 2, "cannot be deleted"},
      {h + "[HKEY_CURRENT_USER" + deepPath(513) + "]\n", 2, "more than 512 levels below"},
      {h + "[-HKEY_CURRENT_USER" + deepPath(513) + "]\n", 2, "more than 512 levels below"},
      {h + "[HKEY_CURRENT_USER" + deepPath(50'000) + "]\n", 2, "more than 512 levels below"},
      {h + "[-HKEY_CURRENT_USER\\K]\n\"v\"=\"a\"\n", 3, "deletes the key"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"\"a\"\n", 3, "expected '='"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v=\"a\"\n", 3, "expected '='"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=\"a\n", 3, "no closing quote"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=\"a\" b\n", 3, "after the closing quote"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=\"C:\\Temp\"\n", 3, "backslash"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=dword:\n", 3, "1 to 8"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=dword:123456789\n", 3, "1 to 8"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=dword:12g\n", 3, "after the dword"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=qword:1\n", 3, "unknown kind of value"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=1\n", 3, "unknown kind of value"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(2:00\n", 3, "hex("},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex(100000000):00\n", 3, "hex("},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:zz\n", 3, "hexadecimal byte"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:012\n", 3, "expected ','"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:01 02\n", 3, "expected ','"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:01,\\", 3, "ends after a '\\'"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=hex:01,\\\n  02,\\\n  zz\n", 5, "hexadecimal byte"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=-x\n", 3, "after '-'"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=\"\xC3\x28\"\n", 3, "not UTF-8"},
      {h + "[HKEY_CURRENT_USER\\K]\n\"v\"=\"\xED\xA0\x80\"\n", 3, "not UTF-8"},
      {h + repeated("; more than a megabyte of comments\n", 40'000) + "\"v\"=\"\xC3\x28\"\n",
       40'002, "not UTF-8"},
      {std::string("\xFF\xFE") + "W", 1, "middle of a character"},
      {std::string("\xFF\xFE", 2) + std::string("W\0\n\0\x00\xD8", 6), 2, "unpaired surrogate"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    Node root;
    ParseError error;
    // Each file must fail, name the expected line, and hold the given part in its message, so the
    // wording around that part can change.
    EXPECT_FALSE(registry::detail::parseRegFile(c.text, root, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

// A value written alone under [HKEY_CURRENT_USER\K] with the name v, and the line or lines it must
// become.
struct Written {
  std::uint32_t type;
  std::string data;
  const char* line;  // the value's line (or lines) in the file
};

TEST(RegFileWrite, ValueLinesTable) {
  // In these cases the quoted form is used for text ending in one null unit with no null, newline
  // or lone surrogate before it, and hex(1) for the rest: no null, an inner null, an odd byte
  // count, a newline, a lone surrogate, no bytes at all. A DWORD of other than four bytes becomes
  // hex(4), and a type with no name is written in lowercase hex without leading zeros, so 0x12345
  // gives hex(12345). The 30 bytes wrap after 23: 8 columns of prefix, 69 of bytes and the
  // backslash make 78.
  const std::vector<Written> cases = {
      {registry::REG_SZ, bytesOf(u"abc"), "\"v\"=\"abc\"\n"},
      {registry::REG_SZ, bytesOf(u""), "\"v\"=\"\"\n"},
      {registry::REG_SZ, bytesOf(u"a\\b\"c"), "\"v\"=\"a\\\\b\\\"c\"\n"},
      {registry::REG_SZ, bytesOf(u"Saída ; 🎥"), "\"v\"=\"Saída ; 🎥\"\n"},
      // Text the quoted form cannot carry exactly goes out as hex(1).
      {registry::REG_SZ, bytesOf(u"ab", false), "\"v\"=hex(1):61,00,62,00\n"},
      {registry::REG_SZ, bytesOf(std::u16string_view(u"a\0b", 3)),
       "\"v\"=hex(1):61,00,00,00,62,00,00,00\n"},
      {registry::REG_SZ, std::string("a\0b", 3), "\"v\"=hex(1):61,00,62\n"},
      {registry::REG_SZ, bytesOf(u"a\nb"), "\"v\"=hex(1):61,00,0a,00,62,00,00,00\n"},
      {registry::REG_SZ, bytesOf(u"\xD800"), "\"v\"=hex(1):00,d8,00,00\n"},
      {registry::REG_SZ, "", "\"v\"=hex(1):\n"},
      {registry::REG_EXPAND_SZ, bytesOf(u"%A%"), "\"v\"=hex(2):25,00,41,00,25,00,00,00\n"},
      {registry::REG_BINARY, "\xde\xad", "\"v\"=hex:de,ad\n"},
      {registry::REG_BINARY, "", "\"v\"=hex:\n"},
      {registry::REG_DWORD, dwordBytes(42), "\"v\"=dword:0000002a\n"},
      {registry::REG_DWORD, dwordBytes(0xFFFFFFFF), "\"v\"=dword:ffffffff\n"},
      {registry::REG_DWORD, "\x01\x02\x03", "\"v\"=hex(4):01,02,03\n"},
      {registry::REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8),
       "\"v\"=hex(b):01,00,00,00,00,00,00,00\n"},
      {registry::REG_NONE, "", "\"v\"=hex(0):\n"},
      {0x12345, "\x07", "\"v\"=hex(12345):07\n"},
      {registry::REG_BINARY, std::string(30, '\x11'),
       "\"v\"=hex:11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
       "  11,11,11,11,11,11,11\n"},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.line);
    Node root;
    // Each name goes in as spelled and as folded; the file shows the spelled one, v.
    root.childOrAdd(u"K", u"K").setValue(u"v", u"V", c.type, c.data);
    std::string text = textOf(root);
    // A written file is the header, a blank line, then each section followed by one blank line.
    EXPECT_EQ(text, std::string(kHeader) + "\n[HKEY_CURRENT_USER\\K]\n" + c.line + "\n");
    // And it reads back to the same type and bytes.
    Node again;
    ParseError error;
    // Reading the text back must give the same type and bytes, which is why odd data goes out as
    // hex(1) or hex(4) rather than in a quoted or dword form that would lose bytes.
    ASSERT_TRUE(registry::detail::parseRegFile(text, again, error)) << error.message;
    const Value* v = find(again, {u"K"}, u"v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.data);
  }
}

TEST(RegFileWrite, HexWrapsWhereRegeditDoes) {
  // As regedit exports this value on Windows.
  Node root;
  // The text C:\Program Files is 16 units plus the null, 34 bytes. The prefix
  // "ProgramFilesDir"=hex(2): is 25 columns, 18 bytes of 3 columns add 54, and the backslash ends
  // the line at column 80; the other 16 bytes follow after two spaces.
  root.childOrAdd(u"K", u"K")
      .setValue(u"ProgramFilesDir", u"PROGRAMFILESDIR", registry::REG_EXPAND_SZ,
                bytesOf(u"C:\\Program Files"));
  EXPECT_EQ(
      textOf(root),
      std::string(kHeader) + "\n[HKEY_CURRENT_USER\\K]\n" +
          "\"ProgramFilesDir\"=hex(2):43,00,3a,00,5c,00,50,00,72,00,6f,00,67,00,72,00,61,00,\\\n"
          "  6d,00,20,00,46,00,69,00,6c,00,65,00,73,00,00,00\n\n");
}

TEST(RegFileWrite, HexLinesAtMost80Columns) {
  Node root;
  root.childOrAdd(u"K", u"K")
      .setValue(u"a long value name", u"A LONG VALUE NAME", registry::REG_EXPAND_SZ,
                std::string(500, 'x'));
  std::string text = textOf(root);
  // Each line is measured without its newline; the text ends in a newline, so the last find still
  // lands on one.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u);
    start = end + 1;
  }
}

TEST(RegFileWrite, LayoutLikeRegedit) {
  Node root;
  // A value on the root itself gets a section named HKEY_CURRENT_USER alone; an empty hive has no
  // such section, as its own test shows.
  root.setValue(u"", u"", registry::REG_SZ, bytesOf(u"root default"));
  Node& software = root.childOrAdd(u"Software", u"SOFTWARE");
  Node& app =
      software.childOrAdd(u"Cordalis", u"CORDALIS").childOrAdd(u"LUMAVEX-2021", u"LUMAVEX-2021");
  app.setValue(u"Monitor_Index", u"MONITOR_INDEX", registry::REG_SZ, bytesOf(u"1"));
  app.setValue(u"", u"", registry::REG_SZ, bytesOf(u"d"));
  software.childOrAdd(u"Empty", u"EMPTY");
  // Every key has a section, even Software and Empty with no values, each spelling its whole path;
  // here the values appear in the order they were set, the default @ after Monitor_Index.
  EXPECT_EQ(textOf(root),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CURRENT_USER]\n"
            "@=\"root default\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
            "\"Monitor_Index\"=\"1\"\n"
            "@=\"d\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Empty]\n"
            "\n");
}

// A save copies the sections of unchanged keys from the text written before. Each change below
// is made on the tree of the one before it, so that copied, moved and rewritten sections follow
// each other in every order; every save must give exactly what writing the whole tree anew gives.
TEST(RegFileWrite, SavingAfterAChangeGivesWhatAWholeWriteGives) {
  Node root;
  ParseError error;
  ASSERT_TRUE(registry::detail::parseRegFile(std::string(kHeader) +
                                                 "\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n"
                                                 "\n[HKEY_CURRENT_USER\\A\\Inner]\n\"y\"=dword:2\n"
                                                 "\n[HKEY_CURRENT_USER\\B]\n\"z\"=hex:03\n"
                                                 "\n[HKEY_CURRENT_USER\\C]\n",
                                             root, error))
      << error.message;
  // The path is folded first as find() does, and the result is taken as a reference, so every path
  // given here must name a key that exists by then.
  auto key = [&](std::vector<std::u16string> path) -> Node& {
    for (auto& p : path) p = registry::foldCase(p);
    return *registry::detail::findKey(root, path);
  };
  // The changes run in this order, each on the tree the one before left, so a save meets rewritten
  // sections before, after and between copied ones, a key added after others, and finally nothing
  // to change at all.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a value changed in the first key",
       [&] { key({u"A"}).setValue(u"x", u"X", registry::REG_SZ, bytesOf(u"a longer text")); }},
      {"a value added in a key between others",
       [&] {
         key({u"A", u"Inner"}).setValue(u"new", u"NEW", registry::REG_SZ, bytesOf(u"n"));
       }},
      {"a value removed from a key", [&] { key({u"B"}).eraseValue(u"Z"); }},
      {"a key added under one with children", [&] { key({u"A"}).childOrAdd(u"Added", u"ADDED"); }},
      {"a key added under the last key, with a value",
       [&] {
         key({u"C"})
             .childOrAdd(u"Deep", u"DEEP")
             .setValue(u"", u"", registry::REG_DWORD, dwordBytes(7));
       }},
      {"a value given to the root",
       [&] { root.setValue(u"top", u"TOP", registry::REG_SZ, bytesOf(u"t")); }},
      {"a value changed under a key added before",
       [&] {
         key({u"A", u"Added"}).setValue(u"v", u"V", registry::REG_BINARY, "\x01");
       }},
      {"the root's value removed again", [&] { root.eraseValue(u"TOP"); }},
      {"nothing changed", [] {}},
  };
  // The first `previous` is a whole write; from then on each save is handed the text of the save
  // before it.
  std::string previous = textOf(root);
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    std::string saved = textOf(root, previous);
    Node copy = root;  // whose sections are not where `previous` has them
    EXPECT_EQ(saved, textOf(copy));
    previous = std::move(saved);
  }
}

// A key as deep as the Windows registry allows is read, and written with a section for each key
// on its way, each spelling out its whole path.
TEST(RegFileWrite, KeyAtTheGreatestDepth) {
  Node root;
  ParseError error;
  ASSERT_TRUE(registry::detail::parseRegFile(
      std::string(kHeader) + "\n[HKEY_CURRENT_USER" + deepPath(512) + "]\n\"v\"=dword:1\n", root,
      error))
      << error.message;
  // The expected text has 512 sections, levels 1 to 512, each path spelled out in full; only the
  // deepest holds the value, written with eight digits though the file gave 1.
  std::string expected = std::string(kHeader) + "\n";
  for (std::size_t level = 1; level <= 512; ++level) {
    expected += "[HKEY_CURRENT_USER" + deepPath(level) + "]\n";
    if (level == 512) expected += "\"v\"=dword:00000001\n";
    expected += "\n";
  }
  const std::string written = textOf(root);
  EXPECT_EQ(written, expected);
  // A save after a change deep down copies the sections above it.
  std::vector<std::u16string> path(512, u"A");
  // Names are kept folded, so the path is 512 copies of A although the file spelled them a.
  registry::detail::findKey(root, path)->setValue(u"v", u"V", registry::REG_DWORD, dwordBytes(2));
  // "dword:00000001" is 14 characters; its last occurrence is the deepest key's value.
  expected.replace(expected.rfind("dword:00000001"), 14, "dword:00000002");
  EXPECT_EQ(textOf(root, written), expected);
}

// The text is made only up to a limit, whether written anew or copied from the text before.
TEST(RegFileWrite, TextHeldToItsLimit) {
  Node root;
  ParseError error;
  ASSERT_TRUE(registry::detail::parseRegFile(
      std::string(kHeader) + "\n[HKEY_CURRENT_USER\\A\\B]\n\"v\"=\"x\"\n", root, error));
  const std::string whole = textOf(root);
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied from the text before" : "written anew");
    // A limit equal to the text's size is enough and one byte less is not, so the limit counts the
    // whole text; 40 bytes end two characters into the first section line, after the 37-byte
    // header and the blank line.
    for (const std::size_t limit : {whole.size(), whole.size() - 1, std::size_t{40}}) {
      SCOPED_TRACE(limit);
      Node tree = root;
      std::string previous = textOf(tree);
      std::string text;
      const bool made =
          registry::detail::writeRegFile(tree, limit, text, copied ? previous : std::string_view());
      // Whether copied or written anew, a text that would pass the limit is refused rather than
      // cut short; what `text` holds after a refusal is not checked.
      EXPECT_EQ(made, limit >= whole.size());
      if (made) {
        EXPECT_EQ(text, whole);
      }
    }
  }
}

TEST(RegFileWrite, EmptyHiveIsTheHeaderAlone) {
  // A tree with no keys and no values is the header and one blank line.
  EXPECT_EQ(textOf(Node{}), "Windows Registry Editor Version 5.00\n\n");
}

}  // namespace
