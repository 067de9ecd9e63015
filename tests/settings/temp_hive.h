// Test support: a temporary hive per test, and a sandbox for the whole test program so that no
// test can reach the real ~/.config.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>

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

// A file of `size` bytes that takes no room on disk (a hole, which reads as zeros).
void makeSparseFile(const std::string& path, std::uint64_t size);

// Returns once the file's times are old enough for the registry to trust them (it reads again a
// file changed within its clock tick of 20 ms, which would hide whether a file is read once).
void waitUntilSettled(const std::string& path);

// Whether a file was read (its data, not merely opened or examined) since the watch began or
// since the last call, as the kernel reports it through inotify: nothing in the registry has to
// count for the tests.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path);  // a link is followed to its file
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  bool readSinceLastAsked();

 private:
  int fd_;
};

// Runs `body` on a thread of its own and returns what it returns: for calls that could hang for
// ever (a settings file that is a named pipe, say). Not finishing within kHangGuard, far longer
// than any call takes on a loaded machine, can only be a hang; the thread cannot be stopped, so
// the test program stops there with a message. A guard against hangs, never a measure of speed.
inline constexpr std::chrono::seconds kHangGuard{120};

template <typename Body>
auto withinHangGuard(const char* what, Body body) {
  std::packaged_task<decltype(body())()> task(std::move(body));
  auto result = task.get_future();
  std::thread thread(std::move(task));
  if (result.wait_for(kHangGuard) != std::future_status::ready) {
    // On standard output too, as a test may be capturing standard error.
    for (std::FILE* out : {stdout, stderr}) {
      std::fprintf(out, "%s has not returned after %lld s: it hangs\n", what,
                   static_cast<long long>(kHangGuard.count()));
      std::fflush(out);
    }
    std::abort();
  }
  thread.join();
  return result.get();
}

}  // namespace testing_support
