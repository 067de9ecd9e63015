// The registry calls, with Windows' semantics, on a temporary hive file.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <thread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "tests/settings/temp_hive.h"

namespace {

using namespace registry;
using testing_support::ScopedEnv;
using testing_support::TempHive;

// The application's key, three levels below the root; opening it makes the three sections that
// OpeningCreatesEmptySections lists.
constexpr std::u16string_view kAppKey = u"\\Software\\Cordalis\\LUMAVEX-2021";

// Text bytes as the registry calls take them: the UTF-16 units copied straight from memory, so in
// the machine's byte order, then two zero bytes for the null unit. u"12345" gives 5 × 2 + 2 = 12
// bytes.
std::string textBytes(std::u16string_view text) {
  std::string data(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  data.append(2, '\0');
  return data;
}

// An open key, closed at the end of the scope.
class OpenedKey {
 public:
  // Opens, making it where needed, the key under the current user's root; the result code goes to
  // `rc`, and `key` is left empty on failure, as the path table checks.
  explicit OpenedKey(std::u16string_view path) { rc = createKey(Root::CurrentUser, path, &key); }
  // Runs even for a key that failed to open; closing an empty key returns ERROR_INVALID_HANDLE, as
  // HandlesThatAreNotOpen shows.
  ~OpenedKey() { closeKey(key); }
  std::int32_t set(std::u16string_view name, std::uint32_t type, const std::string& data) const {
    return setValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
  }
  // The value's type and bytes, or the failure code in `rc`.
  std::int32_t get(std::u16string_view name, std::uint32_t& type, std::string& data) const {
    // Asks for the size first with no buffer, then sizes `data` to it and asks again, so `data`
    // ends up holding exactly the value's bytes; a value of no bytes gives an empty string.
    std::uint32_t size = 0;
    std::int32_t r = queryValue(key, name, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) return r;
    data.assign(size, '\0');
    return queryValue(key, name, &type, data.data(), &size);
  }
  // Empty, equal to Key{}, when the open failed.
  Key key;
  std::int32_t rc;
};

class RegistryTest : public testing::Test {
 protected:
  // Each test gets its own `hive`; hivePath() is its file, as WhereTheHiveLives checks first.
  TempHive hive;
};

// A key path of `levels` names, "a\\a\\...".
std::u16string deepPath(std::size_t levels) {
  std::u16string path = u"a";
  for (std::size_t i = 1; i < levels; ++i) path += u"\\a";
  return path;
}

// One path opened under the current user: the code it must give and, when not null, a section line
// the file must then contain.
struct PathCase {
  std::u16string path;
  std::int32_t rc;
  const char* section;  // a section the file then holds, or null
};

TEST_F(RegistryTest, KeyPathRulesTable) {
  // The first three rows open the same path and each check a different level: every key on the way
  // gets its own section. A leading backslash is optional and one trailing backslash is dropped,
  // but two backslashes in a row, at either end or inside, make an empty name and are refused. The
  // empty path and a single backslash open the root itself. Names may be 255 units, not 256, and
  // paths 512 levels, not 513; line breaks, NUL and lone surrogates are refused.
  const std::vector<PathCase> cases = {
      {u"\\Software\\Cordalis\\LUMAVEX-2021", ERROR_SUCCESS,
       "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"},
      {u"\\Software\\Cordalis\\LUMAVEX-2021", ERROR_SUCCESS,
       "[HKEY_CURRENT_USER\\Software\\Cordalis]\n"},
      {u"\\Software\\Cordalis\\LUMAVEX-2021", ERROR_SUCCESS, "[HKEY_CURRENT_USER\\Software]\n"},
      {u"Relative\\Starts\\At\\Root", ERROR_SUCCESS,
       "[HKEY_CURRENT_USER\\Relative\\Starts\\At\\Root]\n"},
      {u"Trailing\\", ERROR_SUCCESS, "[HKEY_CURRENT_USER\\Trailing]\n"},
      {u"", ERROR_SUCCESS, nullptr},
      {u"\\", ERROR_SUCCESS, nullptr},
      {u"With Space\\and.dots-", ERROR_SUCCESS, "[HKEY_CURRENT_USER\\With Space\\and.dots-]\n"},
      {u"Saída\\Primário", ERROR_SUCCESS, "[HKEY_CURRENT_USER\\Saída\\Primário]\n"},
      {std::u16string(255, u'k'), ERROR_SUCCESS, nullptr},
      {std::u16string(256, u'k'), ERROR_INVALID_PARAMETER, nullptr},
      {u"A\\\\B", ERROR_INVALID_PARAMETER, nullptr},
      {u"\\\\A", ERROR_INVALID_PARAMETER, nullptr},
      {u"A\\\\", ERROR_INVALID_PARAMETER, nullptr},
      {u"Line\nBreak", ERROR_INVALID_PARAMETER, nullptr},
      {std::u16string(u"Nul\0In", 6), ERROR_INVALID_PARAMETER, nullptr},
      {u"Lone\xD800Surrogate", ERROR_INVALID_PARAMETER, nullptr},
      {deepPath(512), ERROR_SUCCESS, nullptr},
      {deepPath(513), ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const PathCase& c : cases) {
    // The trace narrows each UTF-16 unit to one char and keeps at most 80, so the 1025-unit deep
    // path does not flood the output.
    SCOPED_TRACE(
        std::string(c.path.begin(), c.path.begin() + std::min<std::size_t>(c.path.size(), 80)));
    OpenedKey k(c.path);
    EXPECT_EQ(k.rc, c.rc);
    // A failed open leaves the key empty, and a successful one does not.
    EXPECT_EQ(k.key == Key{}, c.rc != ERROR_SUCCESS);
    if (c.rc != ERROR_SUCCESS) {
      // Each refused path also leaves a reason in lastErrorDetail().
      EXPECT_FALSE(lastErrorDetail().empty());
    }
    if (c.section) {
      EXPECT_NE(hive.read().find(c.section), std::string::npos) << hive.read();
    }
  }
}

TEST_F(RegistryTest, OpeningCreatesEmptySectionsAndNothingElse) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.rc, ERROR_SUCCESS);
  // Opening alone writes the file: header, blank line, then one empty section for each of the
  // three levels, parents first, and no value lines.
  EXPECT_EQ(hive.read(),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n\n");
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  {
    OpenedKey k(u"Software\\Cordalis\\LUMAVEX-2021");
    ASSERT_EQ(k.set(u"Monitor_Index", REG_SZ, textBytes(u"1")), ERROR_SUCCESS);
    ASSERT_EQ(k.set(u"Saída", REG_SZ, textBytes(u"a")), ERROR_SUCCESS);
  }
  // Another spelling of the same path, opened after the first key was closed at the end of its
  // block.
  OpenedKey other(u"SOFTWARE\\cordalis\\Lumavex-2021");
  ASSERT_EQ(other.rc, ERROR_SUCCESS);
  std::uint32_t type;
  std::string data;
  ASSERT_EQ(other.get(u"MONITOR_INDEX", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"1"));
  ASSERT_EQ(other.set(u"monitor_index", REG_SZ, textBytes(u"2")), ERROR_SUCCESS);
  // Folding covers non-ASCII letters too: SAÍDA finds Saída.
  ASSERT_EQ(other.get(u"SAÍDA", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"a"));
  std::string file = hive.read();
  EXPECT_NE(file.find("[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
                      "\"Monitor_Index\"=\"2\"\n"),
            std::string::npos)
      << file;
  // The file keeps the first spellings; neither the later key spelling nor the later value name
  // reaches it, though the value now holds "2".
  EXPECT_EQ(file.find("SOFTWARE"), std::string::npos);
  EXPECT_EQ(file.find("monitor_index"), std::string::npos);
}

struct TypeCase {
  std::uint32_t type;
  std::string data;
};

TEST_F(RegistryTest, EveryTypeAndSizeComesBackFromTheFile) {
  // Sixteen values, one per row, named va to vp. They include text with no null, an odd byte count
  // and inner nulls, a DWORD of two bytes, a type number with no name, and 5000 bytes that spread
  // over many wrapped hex lines; each must come back with its exact type and size.
  const std::vector<TypeCase> cases = {
      {REG_SZ, textBytes(u"text")},
      {REG_SZ, textBytes(u"")},
      {REG_SZ, ""},
      {REG_SZ, std::string("a\0b", 3)},
      {REG_SZ, std::string("a\0\0\0b\0\0\0", 8)},
      {REG_EXPAND_SZ, textBytes(u"%HOME%\\x")},
      {REG_BINARY, std::string("\x00\xff\x10", 3)},
      {REG_BINARY, ""},
      {REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {REG_DWORD, std::string("\x2a\0", 2)},
      {REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\x2a", 4)},
      {REG_MULTI_SZ, std::string("a\0\0\0\0\0", 6)},
      {REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8)},
      {REG_NONE, ""},
      {0xFFFFFFFFu, "x"},
      {REG_BINARY, std::string(5000, '\x5a')},
  };
  // u'a' + i gives va, vb and so on; sixteen rows stay within the letters.
  auto nameOf = [](std::size_t i) {
    std::u16string name = u"v";
    name += static_cast<char16_t>(u'a' + i);
    return name;
  };
  OpenedKey k(kAppKey);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::u16string name = nameOf(i);
    ASSERT_EQ(k.set(name, cases[i].type, cases[i].data), ERROR_SUCCESS);
  }
  // A fresh key, so every value is read back from the file.
  OpenedKey again(kAppKey);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::u16string name = nameOf(i);
    // Starting both at 12345, a type and a size no row has, shows that the query filled them in.
    std::uint32_t type = 12345;
    std::uint32_t size = 12345;
    ASSERT_EQ(queryValue(again.key, name, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, cases[i].type);
    EXPECT_EQ(size, cases[i].data.size());
    std::string data;
    ASSERT_EQ(again.get(name, type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, cases[i].data);
  }
}

TEST_F(RegistryTest, TextIsUtf16WithOneTerminatingNull) {
  OpenedKey k(kAppKey);
  // Eight letters, a space and the emoji's surrogate pair are 11 units; with the null that is 12
  // units, 24 bytes, the size given and the size reported back.
  std::u16string text = u"Primário 🎥";
  ASSERT_EQ(setValue(k.key, u"t", REG_SZ, text.c_str(),
                     static_cast<std::uint32_t>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  std::uint32_t size = 0;
  ASSERT_EQ(queryValue(k.key, u"t", nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, (text.size() + 1) * 2);
  // Twelve units of '?' hold the 24 bytes exactly, so the comparison also sees the null written at
  // the end.
  std::u16string back(text.size() + 1, u'?');
  ASSERT_EQ(queryValue(k.key, u"t", nullptr, back.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(back, text + u'\0');
  // In the file the text appears quoted and as UTF-8, its null implied.
  EXPECT_NE(hive.read().find("\"t\"=\"Primário 🎥\"\n"), std::string::npos);
}

// One query of a 12-byte value: whether a buffer is passed, the size claimed for it, and the code
// expected.
struct BufferCase {
  bool withData;
  std::uint32_t capacity;
  std::int32_t rc;
};

TEST_F(RegistryTest, QueryBufferRulesTable) {
  OpenedKey k(kAppKey);
  const std::string value = textBytes(u"12345");  // 12 bytes
  ASSERT_EQ(k.set(u"v", REG_SZ, value), ERROR_SUCCESS);
  // Without a buffer any stated size succeeds, since only the size is asked; with one, 0 or 11
  // bytes are too few for 12, and 12 or 40 are enough. In every row the type and the 12-byte size
  // are reported.
  const std::vector<BufferCase> cases = {
      {false, 0, ERROR_SUCCESS},   {false, 99, ERROR_SUCCESS}, {true, 0, ERROR_MORE_DATA},
      {true, 11, ERROR_MORE_DATA}, {true, 12, ERROR_SUCCESS},  {true, 40, ERROR_SUCCESS},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::string buffer(40, '#');
    std::uint32_t type = 0;
    std::uint32_t size = c.capacity;
    EXPECT_EQ(queryValue(k.key, u"v", &type, c.withData ? buffer.data() : nullptr, &size), c.rc);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 12u);
    if (c.rc == ERROR_MORE_DATA) {
      // ERROR_MORE_DATA writes nothing into the buffer.
      EXPECT_EQ(buffer, std::string(40, '#'));
    }
    if (c.withData && c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(buffer.substr(0, 12), value);
      // A successful read writes just the value's 12 bytes; the other 28 keep their '#'.
      EXPECT_EQ(buffer.substr(12), std::string(28, '#'));
    }
  }
  // Type alone, or neither type nor size: the value's existence.
  EXPECT_EQ(queryValue(k.key, u"v", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(queryValue(k.key, u"missing", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  char buffer[4];
  // A buffer with no size to state its capacity is refused.
  EXPECT_EQ(queryValue(k.key, u"v", nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, SetReplacesAnyTypeAndDefaultValueHasNoName) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_DWORD, std::string("\1\0\0\0", 4)), ERROR_SUCCESS);
  // "V" names the same value as "v", and the set replaces the DWORD with text; the type follows
  // the last set.
  ASSERT_EQ(k.set(u"V", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  std::uint32_t type;
  std::string data;
  ASSERT_EQ(k.get(u"v", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, textBytes(u"x"));

  // The empty name is the default value, written in the file as @.
  ASSERT_EQ(k.set(u"", REG_SZ, textBytes(u"default")), ERROR_SUCCESS);
  ASSERT_EQ(k.get(u"", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"default"));
  EXPECT_NE(hive.read().find("@=\"default\"\n"), std::string::npos);

  // No data at all is allowed when the size is 0, but a null pointer with a size of 4 is refused
  // with ERROR_NOACCESS.
  EXPECT_EQ(setValue(k.key, u"empty", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(setValue(k.key, u"bad", REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(k.set(u"line\nbreak", REG_SZ, textBytes(u"x")), ERROR_INVALID_PARAMETER);
  // Value names may be 16,383 units long, not 16,384, and may not hold a line break.
  EXPECT_EQ(k.set(std::u16string(16384, u'n'), REG_SZ, textBytes(u"x")), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.set(std::u16string(16383, u'n'), REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeleteValue) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"Gone", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  ASSERT_EQ(k.set(u"Kept", REG_SZ, textBytes(u"y")), ERROR_SUCCESS);
  // Deletion matches names in any case; a second deletion, and one of a default value that was
  // never set, find nothing.
  EXPECT_EQ(deleteValue(k.key, u"GONE"), ERROR_SUCCESS);
  EXPECT_EQ(deleteValue(k.key, u"Gone"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(deleteValue(k.key, u""), ERROR_FILE_NOT_FOUND);
  std::string file = hive.read();
  // No line of the file still names Gone, while Kept's line is as set.
  EXPECT_EQ(file.find("Gone"), std::string::npos);
  EXPECT_NE(file.find("\"Kept\"=\"y\""), std::string::npos);
}

TEST_F(RegistryTest, HandlesThatAreNotOpen) {
  Key none;
  char buffer[8];
  std::uint32_t size = sizeof buffer;
  // A default-constructed Key names no open key, so each of these calls is refused with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(queryValue(none, u"v", nullptr, buffer, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(setValue(none, u"v", REG_SZ, "\0\0", 2), ERROR_INVALID_HANDLE);
  EXPECT_EQ(deleteValue(none, u"v"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(closeKey(none), ERROR_INVALID_HANDLE);

  Key key;
  ASSERT_EQ(createKey(Root::CurrentUser, kAppKey, &key), ERROR_SUCCESS);
  // openKeyCount() counts the keys open at once: one after the create, none after the close, after
  // which a second close and a set are refused and write nothing.
  EXPECT_EQ(openKeyCount(), 1u);
  EXPECT_EQ(closeKey(key), ERROR_SUCCESS);
  EXPECT_EQ(openKeyCount(), 0u);
  EXPECT_EQ(closeKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(setValue(key, u"v", REG_SZ, "\0\0", 2), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(hive.read().find("\"v\"") != std::string::npos);

  // A failed open leaves no key, and closing it is harmless.
  Key failed{12345};
  // `failed` starts as a nonzero key so the test sees createKey clear it on failure; closing the
  // cleared key is refused like any unopened one, and a null out-pointer is refused as a
  // parameter.
  EXPECT_EQ(createKey(Root::CurrentUser, u"A\\\\B", &failed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(failed, Key{});
  EXPECT_EQ(closeKey(failed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(createKey(Root::CurrentUser, kAppKey, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, EachKeyIsItsOwnHandle) {
  OpenedKey a(kAppKey);
  OpenedKey b(kAppKey);
  // Two opens of one path give two handles, yet they share one set of values, so what a sets b
  // reads.
  EXPECT_NE(a.key, b.key);
  ASSERT_EQ(a.set(u"v", REG_SZ, textBytes(u"from a")), ERROR_SUCCESS);
  std::uint32_t type;
  std::string data;
  ASSERT_EQ(b.get(u"v", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"from a"));
}

TEST_F(RegistryTest, KeyRemovedFromTheFileWhileOpen) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  // The file is replaced by one without the key; each call through the still-open key then finds
  // it gone and gives ERROR_KEY_DELETED, while closing it still succeeds.
  hive.write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n");
  std::uint32_t size = 0;
  EXPECT_EQ(queryValue(k.key, u"v", nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_KEY_DELETED);
  EXPECT_EQ(deleteValue(k.key, u"v"), ERROR_KEY_DELETED);
  EXPECT_EQ(closeKey(k.key), ERROR_SUCCESS);
  // Cleared after the explicit close so the destructor does not close the same key a second time.
  k.key = Key{};
}

TEST_F(RegistryTest, SeesChangesMadeByOthersAtTheNextCall) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"1")), ERROR_SUCCESS);
  std::string edited = hive.read();
  // Same length, so the edited file keeps the size it had; the next query must notice the change
  // all the same.
  edited.replace(edited.find("\"v\"=\"1\""), 7, "\"v\"=\"2\"");
  // Edited in place, as some editors save: same file, same size.
  testing_support::writeFile(hive.file(), edited);
  std::uint32_t type;
  std::string data;
  ASSERT_EQ(k.get(u"v", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"2"));
}

TEST_F(RegistryTest, FileAndFolderModes) {
  ::mode_t old = ::umask(0);
  std::string file = hive.dir() + "/made/by/us/registry.reg";
  {
    ScopedEnv env("LUMAVEX_REGISTRY", file.c_str());
    OpenedKey k(kAppKey);
    ASSERT_EQ(k.rc, ERROR_SUCCESS);
    ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  }
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The hive file, and each of the three folders made for it, must be private to the owner: 0600
  // and 0700.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const char* folder : {"/made", "/made/by", "/made/by/us"}) {
    ASSERT_EQ(::stat((hive.dir() + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // The lock file sits beside the hive; no temporary file is left.
  EXPECT_EQ(::access((file + ".lock").c_str(), F_OK), 0);
  EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);

  // A file a person made readable to others is 0600 again after the next write.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A new open and save after the chmod to 0644 must leave the file 0600 again.
  ScopedEnv env("LUMAVEX_REGISTRY", file.c_str());
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"y")), ERROR_SUCCESS);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RegistryTest, SymbolicLinkIsFollowed) {
  std::string target = hive.dir() + "/elsewhere.reg";
  testing_support::writeFile(target, "Windows Registry Editor Version 5.00\n\n");
  // hive.file() becomes a link to a target that already holds a valid empty hive.
  ASSERT_EQ(::symlink(target.c_str(), hive.file().c_str()), 0);
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  // The save writes into the target and leaves the link a link rather than putting a regular file
  // in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(hive.file()));
  EXPECT_NE(testing_support::readFile(target).find("\"v\"=\"x\""), std::string::npos);
}

// A link to a file not made yet (settings kept on another disk, say, before the first save), by
// a relative path through a second link: the first save makes the file where the links lead.
TEST_F(RegistryTest, DanglingSymbolicLinkIsWrittenThrough) {
  std::filesystem::create_directories(hive.dir() + "/store");
  // Both links are relative: hive.file() leads to store/middle.reg, which leads to settings.reg
  // resolved from store, so the file must appear as store/settings.reg while both links stay
  // links.
  ASSERT_EQ(::symlink("store/middle.reg", hive.file().c_str()), 0);
  ASSERT_EQ(::symlink("settings.reg", (hive.dir() + "/store/middle.reg").c_str()), 0);
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(hive.file()));
  EXPECT_TRUE(std::filesystem::is_symlink(hive.dir() + "/store/middle.reg"));
  EXPECT_NE(testing_support::readFile(hive.dir() + "/store/settings.reg").find("\"v\"=\"x\""),
            std::string::npos);
}

// Where nothing can be written (here the lock file cannot be made, as in a read-only folder, which
// root would not feel), values that stay as they are still "save"; a real change fails and says
// why.
TEST_F(RegistryTest, UnchangedValueNeedsNoWritableFolder) {
  {
    OpenedKey k(kAppKey);
    ASSERT_EQ(k.set(u"Monitor_Index", REG_SZ, textBytes(u"1")), ERROR_SUCCESS);
  }
  // The lock path is made a folder, so no lock file can be opened there.
  std::filesystem::remove(hive.file() + ".lock");
  std::filesystem::create_directory(hive.file() + ".lock");
  OpenedKey k(kAppKey);
  // The same value under another spelling of its name is no change, so it succeeds without a lock.
  EXPECT_EQ(k.set(u"monitor_index", REG_SZ, textBytes(u"1")), ERROR_SUCCESS);
  // A real change needs the lock, fails, and names the lock path in its detail; the file keeps
  // "1".
  EXPECT_NE(k.set(u"Monitor_Index", REG_SZ, textBytes(u"2")), ERROR_SUCCESS);
  EXPECT_NE(registry::lastErrorDetail().find(".lock"), std::string::npos)
      << registry::lastErrorDetail();
  EXPECT_NE(testing_support::readFile(hive.file()).find("\"Monitor_Index\"=\"1\""),
            std::string::npos);
}

// Reads after the first are answered from memory while the file stays as it is; a file edited
// by hand since, even in place and at the same size, is read again.
TEST_F(RegistryTest, AFileChangedSinceItWasReadIsReadAgain) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Cordalis\\"
      "LUMAVEX-2021]\n";
  testing_support::writeFile(hive.file(), head + "\"v\"=\"1\"\n");
  // Once with the file fresh, once settled: the answer must not depend on which one is cached.
  for (int round = 0; round < 2; ++round) {
    // The second round waits 50 ms before opening, so the file is no longer freshly written when
    // first read.
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OpenedKey k(kAppKey);
    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(k.get(u"v", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, textBytes(u"1"));
    {
      std::fstream file(hive.file(), std::ios::in | std::ios::out | std::ios::binary);
      // After `head`, the line "v"="1" has its digit at offset 5 (quote, v, quote, =, quote, 1),
      // so this overwrites just the 1 with a 2, at the same size.
      file.seekp(std::streamoff(head.size() + 5));
      file.put('2');  // "v"="2", in place
    }
    // The answer read before the edit must not be given again; the edited byte must be seen.
    ASSERT_EQ(k.get(u"v", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, textBytes(u"2")) << "round " << round;
    // Restores the file so the next round begins from v = 1.
    testing_support::writeFile(hive.file(), head + "\"v\"=\"1\"\n");
  }
}

// A save changes the file's text only where the change is; every other key keeps its bytes.
TEST_F(RegistryTest, ASaveKeepsEveryOtherKeyAsItWas) {
  // The other key's escaped path and its dword must survive both saves byte for byte.
  const std::string before =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Cordalis]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
      "\"Monitor_Index\"=\"0\"\n"
      "\"VideoFormatCH1\"=\"3\"\n\n"
      "[HKEY_CURRENT_USER\\Software\\Vendor]\n"
      "\"Path\"=\"C:\\\\Program Files\"\n"
      "\"Flags\"=dword:0000002a\n\n";
  testing_support::writeFile(hive.file(), before);
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"Monitor_Index", REG_SZ, textBytes(u"1")), ERROR_SUCCESS);
  std::string expected = before;
  // The first "0" in the text is Monitor_Index's value; the save must change that alone.
  expected.replace(expected.find("\"0\""), 3, "\"1\"");
  EXPECT_EQ(testing_support::readFile(hive.file()), expected);
  ASSERT_EQ(k.set(u"Added", REG_SZ, textBytes(u"a")), ERROR_SUCCESS);
  // The position after the first of the two newlines before the Vendor section is the end of the
  // application key's last value line, so the added value goes at the end of its own section.
  expected.insert(expected.find("\n\n[HKEY_CURRENT_USER\\Software\\Vendor]") + 1,
                  "\"Added\"=\"a\"\n");
  EXPECT_EQ(testing_support::readFile(hive.file()), expected);
}

// The hive in memory takes a change before the file does; one the file did not take is not
// seen afterwards.
TEST_F(RegistryTest, AChangeThatCouldNotBeWrittenIsNotSeenAfterwards) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"1")), ERROR_SUCCESS);
  // A folder where the new file would be made: the write fails after the change was made.
  ASSERT_TRUE(std::filesystem::create_directory(hive.file() + ".tmp"));
  EXPECT_NE(k.set(u"v", REG_SZ, textBytes(u"2")), ERROR_SUCCESS);
  std::uint32_t type = 0;
  std::string data;
  ASSERT_EQ(k.get(u"v", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"1"));
  std::filesystem::remove(hive.file() + ".tmp");
  // With the folder gone a later save succeeds, and it must not carry the lost v = 2 into the
  // file.
  ASSERT_EQ(k.set(u"w", REG_SZ, textBytes(u"3")), ERROR_SUCCESS);
  ASSERT_EQ(k.get(u"v", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, textBytes(u"1"));
  EXPECT_EQ(testing_support::readFile(hive.file()).find("\"v\"=\"2\""), std::string::npos);
}

TEST_F(RegistryTest, UnchangedValueIsNotRewritten) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  struct stat before;
  ASSERT_EQ(::stat(hive.file().c_str(), &before), 0);
  ASSERT_EQ(k.set(u"V", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  struct stat after;
  ASSERT_EQ(::stat(hive.file().c_str(), &after), 0);
  // A save makes a new file that takes the old one's place, so an unchanged inode shows that
  // setting the same data under another spelling wrote nothing.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(RegistryTest, UnparsableFileIsReportedWithFileAndLineOnceAndKeptAsItIs) {
  const std::string broken =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
      "\"Monitor_Index\"=\"1\"\n"
      "this line is not .reg\n";
  hive.write(broken);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // Starts nonzero so the test sees each failed create clear it.
    Key key{7};
    EXPECT_EQ(createKey(Root::CurrentUser, kAppKey, &key), ERROR_BADDB);
    EXPECT_EQ(key, Key{});
    // Each of the three attempts reports ERROR_BADDB and a detail naming file and line.
    EXPECT_NE(lastErrorDetail().find(hive.file() + ":5: "), std::string::npos) << lastErrorDetail();
  }
  std::string log = testing::internal::GetCapturedStderr();
  // stderr gets the line once, prefixed with "registry: " at the very start, and no second time
  // over three attempts.
  EXPECT_EQ(log.find("registry: " + hive.file() + ":5: "), 0u) << log;
  EXPECT_EQ(log.find("registry: ", 1), std::string::npos) << "logged more than once: " << log;
  // A file that cannot be parsed is neither rewritten nor left with a .tmp beside it.
  EXPECT_EQ(hive.read(), broken);
  EXPECT_NE(::access((hive.file() + ".tmp").c_str(), F_OK), 0);
}

// A file that failed is not read again while it stays as it is (start-up asks for each setting
// in turn, and the file may be large), and is read again once it changes.
TEST_F(RegistryTest, FileThatFailedIsReadOnceUntilItChanges) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n";
  testing_support::writeFile(hive.file(), head + "\"v\"=\"C:\\x\"\n");  // a lone backslash
  testing_support::waitUntilSettled(hive.file());
  testing_support::ReadWatch watch(hive.file());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Key key;
    EXPECT_EQ(createKey(Root::CurrentUser, kAppKey, &key), ERROR_BADDB);
    EXPECT_NE(lastErrorDetail().find(hive.file() + ":4: "), std::string::npos);
    // Only the first of the three creates reads the file; the next two take the earlier failure
    // while the file is unchanged.
    EXPECT_EQ(watch.readSinceLastAsked(), i == 0);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // One line on stderr for the three attempts: the detail itself with "registry: " before it.
  EXPECT_EQ(log, "registry: " + lastErrorDetail() + "\n");
  // Put right in place, at the same size.
  {
    std::fstream file(hive.file(), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 7 after `head` in "v"="C:\x" is the backslash; a slash in its place makes the file
    // valid at the same size.
    file.seekp(std::streamoff(head.size() + 7));
    file.put('/');
  }
  OpenedKey k(kAppKey);
  EXPECT_EQ(k.rc, ERROR_SUCCESS) << lastErrorDetail();
  // The changed file is read again and now opens.
  EXPECT_TRUE(watch.readSinceLastAsked());
}

// What may be found where the settings file should be. Only a regular file, or a link to one, is
// read; anything else is refused at once (a pipe is not waited on, a device not read without
// end), said once on stderr with the file and why, and left as it is.
// A file with one key `levels` deep, all its names "a".
std::string deepFile(std::size_t levels) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER";
  for (std::size_t i = 0; i < levels; ++i) text += "\\a";
  return text + "]\n\n";
}

// One thing put at the hive path, the code each of three creates must give, and the start of the
// detail after the file name when refused.
struct FoundCase {
  const char* what;
  std::function<void(const std::string& file)> make;
  std::int32_t rc;
  const char* reason;  // what the detail says after the file's name; null when accepted
};

TEST_F(RegistryTest, WhatIsFoundAtThePathTable) {
  const std::string dir = hive.dir();
  const std::vector<FoundCase> cases = {
      {"a symbolic link to a regular file",
       [&](const std::string& file) {
         testing_support::writeFile(file + ".target", "Windows Registry Editor Version 5.00\n\n");
         ASSERT_EQ(::symlink((file + ".target").c_str(), file.c_str()), 0);
       },
       ERROR_SUCCESS, nullptr},
      {"a named pipe", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       ERROR_REGISTRY_IO_FAILED, ": a named pipe (FIFO), not a regular file"},
      {"a symbolic link to a device that gives bytes without end",
       [](const std::string& file) { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); },
       ERROR_REGISTRY_IO_FAILED, ": a character device, not a regular file"},
      {"a folder", [](const std::string& file) { std::filesystem::create_directory(file); },
       ERROR_REGISTRY_IO_FAILED, ": a folder, not a regular file"},
      {"a file of one byte more than the most a settings file may hold",
       [](const std::string& file) { testing_support::makeSparseFile(file, kMaxFileBytes + 1); },
       ERROR_REGISTRY_IO_FAILED, ": larger than 256 MiB, the most a settings file may hold"},
      {"a file with a key as deep as the Windows registry allows",
       [](const std::string& file) { testing_support::writeFile(file, deepFile(512)); },
       ERROR_SUCCESS, nullptr},
      {"a file with a key one level deeper",
       [](const std::string& file) { testing_support::writeFile(file, deepFile(513)); },
       ERROR_BADDB, ":3: the key is more than 512 levels below HKEY_CURRENT_USER"},
      {"a file whose keys would take more than 256 MiB written out",
       [](const std::string& file) {
         // Each key 512 levels deep makes 512 sections, each spelling out its whole path.
         std::string text = "Windows Registry Editor Version 5.00\n\n";
         // Eleven keys of 512 levels of 201 characters each: one key's sections spell 201 × (1 + …
         // + 512) = 201 × 131,328, about 26.4 MB of paths, so ten keys would stay under 256 MiB
         // (268,435,456 bytes) at about 264 MB while eleven pass it at about 290 MB, from a file
         // of about 1.1 MB.
         for (char chain = 'a'; chain < 'a' + 11; ++chain) {
           text += "[HKEY_CURRENT_USER";
           for (int level = 0; level < 512; ++level) text += "\\" + std::string(200, chain);
           text += "]\n\n";
         }
         testing_support::writeFile(file, text);
       },
       ERROR_REGISTRY_IO_FAILED, ": its keys would take more than 256 MiB written out"},
      {"a file with a key 50,000 levels deep",
       [](const std::string& file) { testing_support::writeFile(file, deepFile(50'000)); },
       ERROR_BADDB, ":3: the key is more than 512 levels below HKEY_CURRENT_USER"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FoundCase& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case has its own file name, so nothing one case planted is met by the next.
    const std::string file = dir + "/case" + std::to_string(i) + ".reg";
    ScopedEnv env("LUMAVEX_REGISTRY", file.c_str());
    c.make(file);
    // `before` follows links to what the path leads to; `link` describes the path itself, to tell
    // whether a link must survive a save.
    struct stat before {
    }, link{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(::lstat(file.c_str(), &link), 0);
    std::optional<testing_support::ReadWatch> watch;
    // Refused for its size, a regular file needs no reading.
    if (c.rc == ERROR_REGISTRY_IO_FAILED && S_ISREG(before.st_mode) &&
        std::uint64_t(before.st_size) > kMaxFileBytes) {
      watch.emplace(file);
    }
    struct Outcome {
      std::int32_t rc[3];
      bool noKey = true;
      std::string detail;
    };
    testing::internal::CaptureStderr();
    // The three creates run inside withinHangGuard under the case's name; a pipe that was waited
    // on or a device read without end would keep them from returning.
    const Outcome got = testing_support::withinHangGuard(c.what, [] {
      Outcome o;
      for (std::int32_t& rc : o.rc) {
        Key key;
        rc = createKey(Root::CurrentUser, kAppKey, &key);
        // noKey stays true only if all three creates left the key empty, and `detail` is the last
        // one's.
        o.noKey = o.noKey && key == Key{};
        o.detail = lastErrorDetail();
        closeKey(key);
      }
      return o;
    });
    const std::string log = testing::internal::GetCapturedStderr();
    for (std::int32_t rc : got.rc) EXPECT_EQ(rc, c.rc) << got.detail;
    // Accepted cases log nothing, open, and take a save that lands in the file, a link staying a
    // link.
    if (c.reason == nullptr) {
      EXPECT_EQ(log, "");
      OpenedKey k(kAppKey);
      ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
      EXPECT_EQ(std::filesystem::is_symlink(file), S_ISLNK(link.st_mode));
      EXPECT_NE(testing_support::readFile(file).find("\"v\"=\"x\""), std::string::npos);
      continue;
    }
    EXPECT_TRUE(got.noKey);
    // The detail must begin with the file's path followed directly by the reason.
    EXPECT_EQ(got.detail.rfind(file + c.reason, 0), 0u) << got.detail;
    EXPECT_EQ(log, "registry: " + got.detail + "\n") << "said once, with the file and why";
    if (watch) {
      EXPECT_FALSE(watch->readSinceLastAsked()) << "read before it was refused";
    }
    // Refused means untouched: same inode and mode, and for a regular file the same size and
    // modification time down to the nanosecond, with no .tmp beside it.
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);
  }
}

// The lock file and the new file made beside the settings get the same care: what is planted
// there is neither waited on nor written through.
struct BesideCase {
  // One thing planted at the lock path or the .tmp path, and whether a save still succeeds.
  const char* what;
  const char* suffix;  // of the path beside the file
  std::function<void(const std::string& path, const std::string& victim)> plant;
  bool saves;
  const char* reason;  // a part of the detail when refused
};

TEST_F(RegistryTest, WhatIsFoundBesideTheFileTable) {
  // A pipe or a link at the lock path makes the save fail with a detail naming the file; at the
  // .tmp path neither stops the save. In every case the file the links point to keeps its text.
  const std::vector<BesideCase> cases = {
      {"a named pipe as the lock file", ".lock",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       false, ".lock is a named pipe (FIFO), not a regular file; remove it"},
      {"a symbolic link to another file as the lock file", ".lock",
       [](const std::string& path, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
       },
       false, "cannot open the lock file"},
      {"a named pipe where the new file is made", ".tmp",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       true, nullptr},
      {"a symbolic link to another file where the new file is made", ".tmp",
       [](const std::string& path, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
       },
       true, nullptr},
  };
  const std::string victim = hive.dir() + "/victim";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const BesideCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string file = hive.dir() + "/case" + std::to_string(i) + ".reg";
    ScopedEnv env("LUMAVEX_REGISTRY", file.c_str());
    testing_support::writeFile(victim, "not to be touched");
    OpenedKey k(kAppKey);
    ASSERT_EQ(k.rc, ERROR_SUCCESS);
    // Opening the key may already have made a file at that path, so it is removed before something
    // else is planted there.
    std::filesystem::remove(file + c.suffix);
    c.plant(file + c.suffix, victim);
    // The file's text before the save, which a refused save must leave as it is.
    const std::string saved = testing_support::readFile(file);
    testing::internal::CaptureStderr();
    const auto [rc, detail] = testing_support::withinHangGuard(c.what, [&] {
      const std::int32_t r = k.set(u"v", REG_SZ, textBytes(u"x"));
      return std::pair(r, lastErrorDetail());
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing_support::readFile(victim), "not to be touched");
    if (c.saves) {
      EXPECT_EQ(rc, ERROR_SUCCESS) << detail;
      EXPECT_NE(testing_support::readFile(file).find("\"v\"=\"x\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(rc, ERROR_REGISTRY_IO_FAILED);
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    EXPECT_NE(detail.find(file), std::string::npos) << detail;
    EXPECT_EQ(log, "registry: " + detail + "\n");
    EXPECT_EQ(testing_support::readFile(file), saved);
  }
}

// A key opened before its file was replaced by a named pipe: a save neither waits nor makes a
// lock file beside the pipe.
TEST_F(RegistryTest, KeyOpenedBeforeTheFileBecameAPipeMakesNothingBesideIt) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.rc, ERROR_SUCCESS);
  // The key is opened while the hive is a regular file; then file and lock are removed and a pipe
  // takes the file's place.
  std::filesystem::remove(hive.file());
  std::filesystem::remove(hive.file() + ".lock");
  ASSERT_EQ(::mkfifo(hive.file().c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  const std::int32_t rc = testing_support::withinHangGuard(
      "a save to a named pipe", [&] { return k.set(u"v", REG_SZ, textBytes(u"x")); });
  // Only ends the capture; what was logged is not checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, ERROR_REGISTRY_IO_FAILED);
  // No lock file appears beside the pipe, and the pipe is still a pipe.
  EXPECT_FALSE(std::filesystem::exists(hive.file() + ".lock"));
  EXPECT_TRUE(std::filesystem::is_fifo(hive.file()));
}

TEST_F(RegistryTest, KeyOpenedBeforeTheFileBrokeRefusesAndKeepsTheFile) {
  OpenedKey k(kAppKey);
  ASSERT_EQ(k.set(u"v", REG_SZ, textBytes(u"x")), ERROR_SUCCESS);
  // dword:xyz has no hexadecimal digits, so the file no longer parses.
  const std::string broken = hive.read() + "\"w\"=dword:xyz\n";
  hive.write(broken);
  testing::internal::CaptureStderr();
  std::uint32_t size = 0;
  // Through the open key, reading, writing and deleting each give ERROR_BADDB, and the broken file
  // is kept exactly.
  EXPECT_EQ(queryValue(k.key, u"v", nullptr, nullptr, &size), ERROR_BADDB);
  EXPECT_EQ(k.set(u"v", REG_SZ, textBytes(u"y")), ERROR_BADDB);
  EXPECT_EQ(deleteValue(k.key, u"v"), ERROR_BADDB);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hive.read(), broken);
}

TEST_F(RegistryTest, FolderThatCannotBeMade) {
  // A regular file where a folder on the hive path must be made.
  std::string blocker = hive.dir() + "/not-a-folder";
  testing_support::writeFile(blocker, "");
  std::string file = blocker + "/registry.reg";
  ScopedEnv env("LUMAVEX_REGISTRY", file.c_str());
  testing::internal::CaptureStderr();
  Key key;
  EXPECT_EQ(createKey(Root::CurrentUser, kAppKey, &key), ERROR_REGISTRY_IO_FAILED);
  std::string log = testing::internal::GetCapturedStderr();
  // The detail names the path that blocked the folder, and stderr starts with "registry: ".
  EXPECT_NE(lastErrorDetail().find(blocker), std::string::npos) << lastErrorDetail();
  EXPECT_EQ(log.rfind("registry: ", 0), 0u) << log;
}

TEST_F(RegistryTest, WhereTheHiveLives) {
  // Within the fixture, hivePath() is the temporary hive's file.
  EXPECT_EQ(hivePath(), hive.file());
  std::string base = hive.dir();
  {
    // With the variable that names the hive unset, the path is built under XDG_CONFIG_HOME, and
    // the first create makes its folder 0700 and the file itself.
    ScopedEnv unset("LUMAVEX_REGISTRY", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", (base + "/xdg").c_str());
    EXPECT_EQ(hivePath(), base + "/xdg/lumavex/registry.reg");
    Key key;
    ASSERT_EQ(createKey(Root::CurrentUser, kAppKey, &key), ERROR_SUCCESS);
    closeKey(key);
    struct stat st;
    ASSERT_EQ(::stat((base + "/xdg/lumavex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(::access((base + "/xdg/lumavex/registry.reg").c_str(), F_OK), 0);
  }
  {
    // An empty value counts as unset, and a relative XDG_CONFIG_HOME is ignored like an absent
    // one, leaving HOME/.config as the base.
    ScopedEnv empty("LUMAVEX_REGISTRY", "");
    ScopedEnv home("HOME", (base + "/home").c_str());
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(hivePath(), base + "/home/.config/lumavex/registry.reg");
    ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(hivePath(), base + "/home/.config/lumavex/registry.reg");
  }
}

}  // namespace
