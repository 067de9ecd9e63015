// AccessSetting on a temporary hive: each operation, the errors, and files made by hand or by
// regedit on Windows.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/utf.h"
#include "tests/settings/temp_hive.h"

namespace {

using settings::AccessSetting;
using settings::SettingsError;
using testing_support::TempHive;

// The key every helper here opens under the current-user root; kAppSection is the same key written
// as a .reg section header, used to build hive files by hand.
constexpr std::u16string_view kAppKey = u"\\Software\\Cordalis\\LUMAVEX-2021";
constexpr const char* kAppSection = "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n";
// The exact hive file left once the application's key exists with no values: each parent key gets
// its own section, and tests compare hive.read() against it byte for byte.
constexpr const char* kEmptyKeyFile =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_CURRENT_USER\\Software]\n\n"
    "[HKEY_CURRENT_USER\\Software\\Cordalis]\n\n"
    "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n\n";

// Results are compared as UTF-8 strings rather than as UTF-16.
std::string utf8(const std::u16string& s) {
  return registry::toUtf8Lossy(s);
}

// Stores a value of any type under the application's key, as a hand edit or another program might.
void putRaw(std::u16string_view name, std::uint32_t type, const std::string& data) {
  // createKey opens the key or makes it, so this works on an empty hive; a failed ASSERT here only
  // returns from this helper, not from the test.
  registry::Key key;
  ASSERT_EQ(registry::createKey(registry::Root::CurrentUser, kAppKey, &key),
            registry::ERROR_SUCCESS);
  ASSERT_EQ(
      registry::setValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())),
      registry::ERROR_SUCCESS);
  // Closing matters because every test checks that registry::openKeyCount() is back to zero.
  registry::closeKey(key);
}

// The type and bytes of a value, or nothing.
std::optional<std::pair<std::uint32_t, std::string>> getRaw(std::u16string_view name) {
  // Uses createKey, not an open, so asking about a value in a hive without the key creates the key
  // instead of failing.
  registry::Key key;
  if (registry::createKey(registry::Root::CurrentUser, kAppKey, &key) != registry::ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::optional<std::pair<std::uint32_t, std::string>> result;
  // The first query passes no buffer and only learns the size; the second fills a buffer of
  // exactly that size.
  if (registry::queryValue(key, name, &type, nullptr, &size) == registry::ERROR_SUCCESS) {
    std::string data(size, '\0');
    registry::queryValue(key, name, &type, data.data(), &size);
    result.emplace(type, data);
  }
  registry::closeKey(key);
  return result;
}

std::string textBytes(std::u16string_view text) {
  // Copies the UTF-16 code units in host byte order and adds a two-byte terminator; on a
  // little-endian host u"abc" becomes the 8 bytes a,0,b,0,c,0,0,0, the layout of REG_SZ data.
  std::string data(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  data.append(2, '\0');
  return data;
}

// One row of the operations table: value is the default for a read and the data for a write, and
// result is checked only when error is null.
struct Case {
  const char* what;
  std::u16string operation;
  std::u16string name;
  std::u16string value;
  std::u16string result;  // when no error
  const char* error;      // the error's text, or null
};

class AccessSettingTest : public testing::Test {
 protected:
  // Each test gets its own TempHive; tests reach the hive file through its write, read, exists,
  // file and dir members.
  TempHive hive;
};

TEST_F(AccessSettingTest, OperationsTable) {
  // Only the exact words ler, escrever and excluir act; a different case, a trailing blank,
  // another word or an empty operation returns an empty string and leaves the hive untouched.
  const std::vector<Case> cases = {
      {"read text", u"ler", u"Text", u"dflt", u"abc", nullptr},
      {"read ignores the name's case", u"ler", u"TEXT", u"dflt", u"abc", nullptr},
      {"read a missing value gives the default", u"ler", u"Missing", u"dflt", u"dflt", nullptr},
      {"read a missing value, empty default", u"ler", u"Missing", u"", u"", nullptr},
      {"empty text reads as empty, not the default", u"ler", u"EmptyText", u"dflt", u"", nullptr},
      {"zero size reads as empty", u"ler", u"ZeroSize", u"dflt", u"", nullptr},
      {"zero size of another type reads as empty", u"ler", u"ZeroDword", u"dflt", u"", nullptr},
      {"REG_EXPAND_SZ is not expanded", u"ler", u"Expand", u"dflt", u"%HOME%\\x", nullptr},
      {"text ends at its first null", u"ler", u"EmbeddedNull", u"dflt", u"ab", nullptr},
      {"text without its null", u"ler", u"NoNull", u"dflt", u"ab", nullptr},
      {"odd last byte is dropped", u"ler", u"OddSize", u"dflt", u"ab", nullptr},
      {"non-ASCII text", u"ler", u"PlayCard", u"0", u"Saída SDI 🎥", nullptr},
      {"a number value", u"ler", u"Number", u"0", u"", "Invalid data type for 'Number'"},
      {"a binary value", u"ler", u"Binary", u"0", u"", "Invalid data type for 'Binary'"},
      {"a multi-text value", u"ler", u"Multi", u"0", u"", "Invalid data type for 'Multi'"},
      {"the name as given in the message", u"ler", u"NUMBER", u"0", u"",
       "Invalid data type for 'NUMBER'"},
      {"write", u"escrever", u"New", u"42", u"OK", nullptr},
      {"write over a number value", u"escrever", u"Number", u"7", u"OK", nullptr},
      {"write -1", u"escrever", u"VideoFormatCH1", u"-1", u"OK", nullptr},
      {"delete", u"excluir", u"Text", u"ignored", u"OK", nullptr},
      {"delete a missing value", u"excluir", u"Missing", u"", u"OK", nullptr},
      {"LER is not ler", u"LER", u"Text", u"dflt", u"", nullptr},
      {"Escrever is not escrever", u"Escrever", u"Other", u"1", u"", nullptr},
      {"EXCLUIR is not excluir", u"EXCLUIR", u"EmptyText", u"", u"", nullptr},
      {"another word", u"read", u"Text", u"dflt", u"", nullptr},
      {"empty operation", u"", u"Text", u"dflt", u"", nullptr},
      {"operation with a blank", u"ler ", u"Text", u"dflt", u"", nullptr},
  };
  // Every case starts from the same rewritten hive, so a write or delete in one case cannot change
  // what a later case sees.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hive.write(std::string(kEmptyKeyFile));
    putRaw(u"Text", registry::REG_SZ, textBytes(u"abc"));
    putRaw(u"EmptyText", registry::REG_SZ, textBytes(u""));
    // Zero bytes of data, unlike EmptyText, which holds just the two-byte terminator.
    putRaw(u"ZeroSize", registry::REG_SZ, "");
    // A DWORD with no data at all; the table expects an empty string here rather than a type
    // error.
    putRaw(u"ZeroDword", registry::REG_DWORD, "");
    putRaw(u"Expand", registry::REG_EXPAND_SZ, textBytes(u"%HOME%\\x"));
    // The view is given length 5 explicitly, since a view built from the literal alone would stop
    // at the embedded null and never store cd.
    putRaw(u"EmbeddedNull", registry::REG_SZ, textBytes(std::u16string_view(u"ab\0cd", 5)));
    // Four bytes that spell ab in UTF-16LE with no terminator.
    putRaw(u"NoNull", registry::REG_SZ, std::string("a\0b\0", 4));
    // Five bytes: ab followed by a lone c byte, which the read drops.
    putRaw(u"OddSize", registry::REG_SZ, std::string("a\0b\0c", 5));
    putRaw(u"PlayCard", registry::REG_SZ, textBytes(u"Saída SDI 🎥"));
    // A DWORD 1 in little-endian order; the explicit length keeps the three zero bytes that a
    // plain literal would cut off.
    putRaw(u"Number", registry::REG_DWORD, std::string("\1\0\0\0", 4));
    putRaw(u"Binary", registry::REG_BINARY, "xy");
    // One string a followed by two terminators, six bytes in all.
    putRaw(u"Multi", registry::REG_MULTI_SZ, std::string("a\0\0\0\0\0", 6));
    // Snapshot for the operations that must not change the file, checked at the end of the loop.
    const std::string before = hive.read();

    if (c.error != nullptr) {
      try {
        AccessSetting(c.operation, c.name, c.value);
        // Reached only if AccessSetting returned instead of throwing.
        ADD_FAILURE() << "no error";
      } catch (const SettingsError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(utf8(AccessSetting(c.operation, c.name, c.value)), utf8(c.result));
    }
    // Every call, including one that throws, must close each key it opened.
    EXPECT_EQ(registry::openKeyCount(), 0u);

    // What the operation left in the registry.
    if (c.operation == u"escrever") {
      // A write always leaves REG_SZ with exactly one terminator, even where the value was a DWORD
      // before, as with Number.
      EXPECT_EQ(getRaw(c.name),
                std::make_pair(std::uint32_t{registry::REG_SZ}, textBytes(c.value)));
    } else if (c.operation == u"excluir") {
      // Deleting a value that does not exist still returns OK and leaves nothing behind.
      EXPECT_EQ(getRaw(c.name), std::nullopt);
    } else {
      // Reads, failed reads and unknown operations must leave the file byte-identical.
      EXPECT_EQ(hive.read(), before);
    }
  }
}

TEST_F(AccessSettingTest, WrittenTextIsUtf16WithOneNull) {
  EXPECT_EQ(AccessSetting(u"escrever", u"PlayCard", u"Saída"), u"OK");
  EXPECT_EQ(getRaw(u"PlayCard"),
            std::make_pair(std::uint32_t{registry::REG_SZ}, textBytes(u"Saída")));
  EXPECT_EQ(AccessSetting(u"escrever", u"Empty", u""), u"OK");
  // Empty text is stored as only its terminator, two zero bytes.
  EXPECT_EQ(getRaw(u"Empty"),
            std::make_pair(std::uint32_t{registry::REG_SZ}, std::string(2, '\0')));
  // A stored empty string reads as empty, not as the default.
  EXPECT_EQ(AccessSetting(u"ler", u"Empty", u"dflt"), u"");
  // Values appear in the file in the order they were written, one per line, with the non-ASCII
  // text stored as is.
  EXPECT_NE(hive.read().find("\"PlayCard\"=\"Saída\"\n\"Empty\"=\"\"\n"), std::string::npos);
}

TEST_F(AccessSettingTest, ReadingCreatesTheKeyAndWritesNothingElse) {
  // A fresh hive has no file until something touches the registry.
  EXPECT_FALSE(hive.exists());
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"0"), u"0");
  // Even a read creates the key and its parent sections, but stores no value and writes no
  // default.
  EXPECT_EQ(hive.read(), kEmptyKeyFile);
  // A second read finds the key already there and changes nothing.
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"0"), u"0");
  EXPECT_EQ(hive.read(), kEmptyKeyFile);
}

TEST_F(AccessSettingTest, OtherOperationsAndDeletesCreateTheKeyToo) {
  for (const char16_t* operation : {u"LER", u"whatever", u"excluir"}) {
    // Each operation gets a separate hive, and it is that hive's file that gets checked.
    TempHive fresh;
    // excluir answers OK though Monitor_Index was never stored; the other words answer an empty
    // string.
    EXPECT_EQ(AccessSetting(operation, u"Monitor_Index", u"1"),
              std::u16string(operation) == u"excluir" ? u"OK" : u"");
    EXPECT_EQ(fresh.read(), kEmptyKeyFile);
  }
}

TEST_F(AccessSettingTest, EachReadSeesTheFileAsItIsNow) {
  AccessSetting(u"escrever", u"Monitor_Index", u"1");
  // The file is replaced behind AccessSetting's back; the read below returns the new 0, so nothing
  // written earlier is served from memory.
  hive.write(std::string(kEmptyKeyFile) + kAppSection + "\"Monitor_Index\"=\"0\"\n");
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"x"), u"0");
}

TEST_F(AccessSettingTest, HandEditedNumberUnderMonitorIndex) {
  hive.write(std::string("Windows Registry Editor Version 5.00\n\n") + kAppSection +
             "\"Monitor_Index\"=dword:00000001\n\"VideoFormatCH1\"=\"3\"\n");
  try {
    AccessSetting(u"ler", u"Monitor_Index", u"0");
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'Monitor_Index'");
  }
  // The failed read closed its key.
  EXPECT_EQ(registry::openKeyCount(), 0u);
  // The other values read as before, and writing replaces the number with text.
  EXPECT_EQ(AccessSetting(u"ler", u"VideoFormatCH1", u""), u"3");
  EXPECT_EQ(AccessSetting(u"escrever", u"Monitor_Index", u"1"), u"OK");
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"0"), u"1");
}

TEST_F(AccessSettingTest, UnparsableFileGivesDefaultsRefusesWritesAndStaysByteIdentical) {
  const std::string broken = std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                             "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\r\n"
                             "\"Monitor_Index\"=\"1\"\r\n"
                             "\"PlayCard\"=\"C:\\DeckLink\"\r\n";  // a lone backslash
  hive.write(broken);
  testing::internal::CaptureStderr();
  // Monitor_Index is well formed, yet it reads as the default because the file is rejected as a
  // whole.
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"0"), u"0");
  EXPECT_EQ(AccessSetting(u"ler", u"PlayCard", u"0"), u"0");
  try {
    AccessSetting(u"escrever", u"Monitor_Index", u"1");
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "Failed to set data for 'Monitor_Index'");
  }
  // A delete still answers OK while the file cannot be parsed, and the file is not touched.
  EXPECT_EQ(AccessSetting(u"excluir", u"Monitor_Index", u""), u"OK");
  EXPECT_EQ(AccessSetting(u"other", u"Monitor_Index", u""), u"");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(registry::openKeyCount(), 0u);
  // Nothing is rewritten, not even the CRLF line ends.
  EXPECT_EQ(hive.read(), broken);
  EXPECT_EQ(log, "registry: " + hive.file() +
                     ":5: a backslash in quoted text must be followed by \\ or \" (write \\\\ for "
                     "one backslash) (the file is left as it is)\n");
}

// Start-up with a settings file that cannot be read: every setting reads as its default and every
// save is refused with its own error (which the window shows), while standard error says once
// which file it is and why, not once per setting.
TEST_F(AccessSettingTest, UnreadableFileIsSaidOnceForAllSettings) {
  // A named pipe, which an open for reading can block on until a writer appears, and a file one
  // byte over registry::kMaxFileBytes.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> kinds = {
      {"a named pipe", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a file too large",
       [](const std::string& file) {
         testing_support::makeSparseFile(file, registry::kMaxFileBytes + 1);
       }},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].first);
    // Each kind gets its own path under the hive's folder, and LUMAVEX_REGISTRY is pointed at it.
    const std::string file = hive.dir() + "/kind" + std::to_string(i) + ".reg";
    testing_support::ScopedEnv env("LUMAVEX_REGISTRY", file.c_str());
    kinds[i].second(file);
    testing::internal::CaptureStderr();
    // The calls run under withinHangGuard, labelled with the kind, so a blocking open shows up as
    // a named failure instead of a stuck test.
    const std::vector<std::string> got = testing_support::withinHangGuard(kinds[i].first, [] {
      std::vector<std::string> outcomes;
      for (const char16_t* name : {u"AudioFormatCH1", u"VideoFormatCH1", u"Monitor_Index"}) {
        outcomes.push_back(utf8(AccessSetting(u"ler", name, u"0")));
        try {
          outcomes.push_back(utf8(AccessSetting(u"escrever", name, u"1")));
        } catch (const SettingsError& e) {
          outcomes.push_back(e.what());
        }
      }
      return outcomes;
    });
    const std::string log = testing::internal::GetCapturedStderr();
    // For each of the three names, the read gives the default 0 and the write fails with its own
    // message.
    EXPECT_EQ(got, (std::vector<std::string>{"0", "Failed to set data for 'AudioFormatCH1'", "0",
                                             "Failed to set data for 'VideoFormatCH1'", "0",
                                             "Failed to set data for 'Monitor_Index'"}));
    // rfind with position 0 checks that the log starts with the file's prefix.
    EXPECT_EQ(log.rfind("registry: " + file + ": ", 0), 0u) << log;
    // A single newline in all means one message for six calls.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(registry::openKeyCount(), 0u);
  }
}

TEST_F(AccessSettingTest, WriteRefusedWhenTheFolderCannotBeWritten) {
  // A regular file used as the parent folder, so blocker/registry.reg can never be created.
  std::string blocker = hive.dir() + "/file-not-folder";
  testing_support::writeFile(blocker, "");
  testing_support::ScopedEnv env("LUMAVEX_REGISTRY", (blocker + "/registry.reg").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(AccessSetting(u"ler", u"PlayCard", u"0"), u"0");
  EXPECT_THROW(
      {
        try {
          AccessSetting(u"escrever", u"PlayCard", u"x");
        } catch (const SettingsError& e) {
          EXPECT_STREQ(e.what(), "Failed to set data for 'PlayCard'");
          // The error is rethrown after its text is checked, so EXPECT_THROW still sees it.
          throw;
        }
      },
      SettingsError);
  EXPECT_EQ(AccessSetting(u"excluir", u"PlayCard", u""), u"OK");
  // Stops the capture; what was printed is not checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(registry::openKeyCount(), 0u);
}

TEST_F(AccessSettingTest, NameWithControlCharacterCannotBeWritten) {
  try {
    // A newline in the name makes the write fail, and the message keeps the raw newline.
    AccessSetting(u"escrever", u"Bad\nName", u"x");
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "Failed to set data for 'Bad\nName'");
  }
  // The read returns the default, so nothing was stored under that name.
  EXPECT_EQ(AccessSetting(u"ler", u"Bad\nName", u"dflt"), u"dflt");
  EXPECT_EQ(registry::openKeyCount(), 0u);
}

// Between measuring a value and reading it, another process makes it longer: the read fails.
TEST_F(AccessSettingTest, ValueThatChangesBetweenMeasureAndRead) {
  const std::string shortFile = std::string(kEmptyKeyFile) + kAppSection + "\"Flip\"=\"s\"\n";
  const std::string longFile =
      std::string(kEmptyKeyFile) + kAppSection + "\"Flip\"=\"" + std::string(3000, 'l') + "\"\n";
  hive.write(shortFile);
  // The child swaps the file forever and never leaves the if; the parent kills and reaps it below.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Swap the two versions as fast as renames allow.
    for (bool isLong = false;; isLong = !isLong) {
      // Each version is written in full to a side file and renamed over the hive, so any open of
      // the hive sees one whole version, never a mix.
      testing_support::writeFile(hive.file() + ".flip", isLong ? longFile : shortFile);
      ::rename((hive.file() + ".flip").c_str(), hive.file().c_str());
    }
  }
  bool failedToGet = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!failedToGet && std::chrono::steady_clock::now() < deadline) {
    try {
      std::u16string v = AccessSetting(u"ler", u"Flip", u"dflt");
      // A read that succeeds returns one whole version: the 1-character value or the
      // 3000-character one.
      EXPECT_TRUE(v == u"s" || v == std::u16string(3000, u'l'));
    } catch (const SettingsError& e) {
      // The short value measures 4 bytes, one character plus the terminator, while the long one
      // needs 6002.
      EXPECT_STREQ(e.what(), "Failed to get data for 'Flip'");
      failedToGet = true;
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(failedToGet);
  EXPECT_EQ(registry::openKeyCount(), 0u);
}

TEST_F(AccessSettingTest, FileExportedByRegeditOnWindows) {
  // UTF-16LE with a BOM and CRLF line ends, as regedit writes it.
  hive.write(testing_support::regeditExport(
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Cordalis]\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
      "\"Monitor_Index\"=\"1\"\n"
      "\"VideoFormatCH1\"=\"7\"\n"
      "\"AudioFormatCH1\"=\"-1\"\n"
      "\"Playlist1X\"=\"1920\"\n"
      "\"Playlist1Y\"=\"1080\"\n"
      "\"PlayCard\"=\"DeckLink Mini Monitor 4K \\\"Saída\\\" \\\\ 2\"\n"
      "@=\"padrão\"\n"
      "\"Caminho\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,\\\n"
      "  4c,00,45,00,25,00,5c,00,56,00,ed,00,64,00,65,00,6f,00,73,00,00,00\n"
      "\"Contador\"=dword:0000002a\n"
      "\"Dados\"=hex:de,ad,be,ef\n"
      "\n"));
  // The UTF-16LE file with a BOM and CRLF line ends reads like any other.
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"0"), u"1");
  EXPECT_EQ(AccessSetting(u"ler", u"VideoFormatCH1", u""), u"7");
  EXPECT_EQ(AccessSetting(u"ler", u"AudioFormatCH1", u""), u"-1");
  EXPECT_EQ(AccessSetting(u"ler", u"Playlist1X", u""), u"1920");
  EXPECT_EQ(AccessSetting(u"ler", u"PlayCard", u"0"), u"DeckLink Mini Monitor 4K \"Saída\" \\ 2");
  // An empty name reads the key's default value, written @ in the file.
  EXPECT_EQ(AccessSetting(u"ler", u"", u""), u"padrão");
  // The hex(2) value is REG_EXPAND_SZ, joined across its continuation line and returned without
  // expanding %USERPROFILE%.
  EXPECT_EQ(AccessSetting(u"ler", u"Caminho", u""), u"%USERPROFILE%\\Vídeos");
  // A DWORD value is refused as a type error.
  EXPECT_THROW(AccessSetting(u"ler", u"Contador", u""), SettingsError);

  // A write turns the file into UTF-8 with every value kept.
  EXPECT_EQ(AccessSetting(u"escrever", u"Monitor_Index", u"0"), u"OK");
  // After one write the file is UTF-8 with LF line ends, the missing Software section is added,
  // the changed value keeps its place, and the hex(2), dword and hex values are written back in
  // the same form.
  EXPECT_EQ(hive.read(),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
            "\"Monitor_Index\"=\"0\"\n"
            "\"VideoFormatCH1\"=\"7\"\n"
            "\"AudioFormatCH1\"=\"-1\"\n"
            "\"Playlist1X\"=\"1920\"\n"
            "\"Playlist1Y\"=\"1080\"\n"
            "\"PlayCard\"=\"DeckLink Mini Monitor 4K \\\"Saída\\\" \\\\ 2\"\n"
            "@=\"padrão\"\n"
            "\"Caminho\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,\\\n"
            "  4c,00,45,00,25,00,5c,00,56,00,ed,00,64,00,65,00,6f,00,73,00,00,00\n"
            "\"Contador\"=dword:0000002a\n"
            "\"Dados\"=hex:de,ad,be,ef\n"
            "\n");
  // The expand-string still reads the same after the rewrite.
  EXPECT_EQ(AccessSetting(u"ler", u"Caminho", u""), u"%USERPROFILE%\\Vídeos");
  // The binary bytes survive the rewrite unchanged.
  EXPECT_EQ(getRaw(u"Dados"),
            std::make_pair(std::uint32_t{registry::REG_BINARY}, std::string("\xde\xad\xbe\xef")));
}

TEST_F(AccessSettingTest, FileEditedByHand) {
  // Comments after ;, blank lines, spaces and tabs around entries, a value deleted with =-, and a
  // repeated section spelled in lower case, with no newline at the end of the last line.
  hive.write(
      "Windows Registry Editor Version 5.00\n"
      "; Lumavex settings for the studio PC\n"
      "\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]   ; the program's key\n"
      "  \"Monitor_Index\" = \"1\"     ; the secondary monitor\n"
      "\"VideoFormatCH1\"=  \"3\"\n"
      "\t\"PlayCard\"=\"Saída SDI\"\n"
      "\"Old\"=\"x\"\n"
      "\"Old\"=-\n"
      "\n"
      "; the same key again, spelled differently\n"
      "[hkey_current_user\\software\\cordalis\\lumavex-2021]\n"
      "\"audioformatch1\"=\"2\"");
  // The spaces around = and the trailing comment do not become part of the value.
  EXPECT_EQ(AccessSetting(u"ler", u"Monitor_Index", u"0"), u"1");
  EXPECT_EQ(AccessSetting(u"ler", u"VideoFormatCH1", u""), u"3");
  EXPECT_EQ(AccessSetting(u"ler", u"PlayCard", u"0"), u"Saída SDI");
  // Names match without regard to case, and the lower-case section counts as the same key.
  EXPECT_EQ(AccessSetting(u"ler", u"AudioFormatCH1", u""), u"2");
  // "Old"=- removes the Old entry written just before it, so the default comes back.
  EXPECT_EQ(AccessSetting(u"ler", u"Old", u"gone"), u"gone");
  EXPECT_EQ(AccessSetting(u"escrever", u"Playlist1X", u"1280"), u"OK");
  // The rewrite drops the comments and spacing, writes the sections in their canonical spelling,
  // keeps the stored spelling audioformatch1, and adds the new value last.
  EXPECT_EQ(hive.read(),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n"
            "\"Monitor_Index\"=\"1\"\n"
            "\"VideoFormatCH1\"=\"3\"\n"
            "\"PlayCard\"=\"Saída SDI\"\n"
            "\"audioformatch1\"=\"2\"\n"
            "\"Playlist1X\"=\"1280\"\n"
            "\n");
}

}  // namespace
