/*
 * Helpers for the settings tests: ScopedEnv sets or clears one environment variable and restores
 * it on destruction, and TempHive uses it to point LUMAVEX_REGISTRY at registry.reg in a private
 * temporary folder for its lifetime. The free functions read and write whole files, build
 * regedit-style exports, make sparse files and wait out file timestamps, while ReadWatch reports
 * reads of a file through inotify.
 */
#include "tests/settings/temp_hive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/registry/utf.h"

namespace testing_support {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // The value is copied at once, since the pointer from getenv need not stay valid after setenv or
  // unsetenv.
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
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the six X characters in place
  // and creates the folder, so the string becomes its path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Members are built in declaration order, so file_ exists before env_ takes its c_str(); the
// destructor body removes the folder before env_ restores the old variable.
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
  // The temporary file is in the same folder, so rename swaps registry.reg in one step and a
  // reader sees either the whole old file or the whole new one.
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
    // Each LF gains a CR unit before it; every unit is then written low byte first, so 'A'
    // (0x0041) becomes the bytes 0x41 0x00.
    if (c == u'\n') bytes += std::string("\r\0", 2);
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

void makeSparseFile(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  if (!sized) throw std::runtime_error("cannot size " + path);
}

void waitUntilSettled(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot examine " + path);
  const auto ns = [](const struct timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  // Well past the registry's tick of 20 ms.
  const std::int64_t settled = std::max(ns(st.st_mtim), ns(st.st_ctim)) + 100'000'000;
  while (true) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (ns(now) > settled) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(settled - ns(now) + 1'000'000));
  }
}

ReadWatch::ReadWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_ACCESS) < 0) {
    throw std::runtime_error("cannot watch " + path);
  }
}

ReadWatch::~ReadWatch() {
  ::close(fd_);
}

bool ReadWatch::readSinceLastAsked() {
  // The kernel queues the event before read() returns to the reader, so whatever was read before
  // this call is here; consecutive reads may come as one event.
  bool read = false;
  alignas(struct inotify_event) char buffer[4096];
  while (::read(fd_, buffer, sizeof buffer) > 0) read = true;
  return read;
}

}  // namespace testing_support
