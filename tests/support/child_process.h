// A program the tests started, ended (SIGTERM, then SIGKILL) and reaped when it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace lumavex::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv` with the environment changed by `env` (a value of "" removes the variable).
  // Standard output and error go to `logFile` when given, else to /dev/null. Extra file
  // descriptors (`keepFds`) are passed on at the same numbers.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logFile = {}, const std::vector<int>& keepFds = {});
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  pid_t pid() const { return pid_; }
  // How it ended, as waitpid() gives it, once running() has found it gone; -1 before.
  int waitStatus() const { return waitStatus_; }
  // Asks it to end and waits up to `grace`, then kills it. Returns its exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int waitStatus_ = -1;
};

// Runs `argv` to its end (at most `timeout`), with `env` changes; its exit status, -1 if it had
// to be killed. Output goes to `output` when given.
int runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when it goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lumavex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lumavex::test
