// Test support: a temporary hive per test, and a sandbox for the whole test program so that no
// test can reach the real ~/.config.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// Sets an environment variable for a scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // null value: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

// A fresh folder, removed afterwards, with LUMAVEX_REGISTRY pointing at `file()` inside it.
class TempHive {
 public:
  TempHive();
  ~TempHive();
  TempHive(const TempHive&) = delete;
  TempHive& operator=(const TempHive&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }
  bool exists() const;
  std::string read() const;  // the file's bytes; empty if it is missing
  // Replaces the file through a rename, as an editor that saves safely does.
  void write(std::string_view bytes) const;

 private:
  std::string dir_;
  std::string file_;
  ScopedEnv env_;
};

std::string makeTempDir(const char* prefix);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

// UTF-16LE bytes with a BOM, as regedit exports, from UTF-8 text; LF becomes CRLF.
std::string regeditExport(std::string_view utf8);

}  // namespace testing_support
