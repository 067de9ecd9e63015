#include "tests/settings/temp_hive.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/registry/utf.h"

namespace testing_support {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string makeTempDir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TempHive::TempHive()
    : dir_(makeTempDir("lumavex-settings-test")),
      file_(dir_ + "/registry.reg"),
      env_("LUMAVEX_REGISTRY", file_.c_str()) {}

TempHive::~TempHive() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool TempHive::exists() const {
  return ::access(file_.c_str(), F_OK) == 0;
}

std::string TempHive::read() const {
  return exists() ? readFile(file_) : std::string();
}

void TempHive::write(std::string_view bytes) const {
  writeFile(file_ + ".edit", bytes);
  std::filesystem::rename(file_ + ".edit", file_);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string regeditExport(std::string_view utf8) {
  std::u16string units;
  if (!registry::utf8ToUtf16(utf8, units)) throw std::runtime_error("bad UTF-8 in a test");
  std::string bytes = "\xFF\xFE";
  for (char16_t c : units) {
    if (c == u'\n') bytes += std::string("\r\0", 2);
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

}  // namespace testing_support
