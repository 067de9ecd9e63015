/*
 * Starts and ends test programs through posix_spawn: one spawn helper builds the argument and
 * environment arrays and routes standard input, output and error before launching. ChildProcess
 * owns one started program's pid and reaps it in running() or stop(), runProgram runs a program to
 * its end while collecting its output through a pipe under a deadline, and TempDir makes a
 * temporary folder that is removed on destruction.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace lumavex::test {

namespace {
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Entries without '=' are dropped; the map sorts the result by name, and an empty value in
    // `changes` removes a variable rather than setting it empty.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, which must outlive the returned vector and stay unresized;
// the trailing null ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int outFd, const std::vector<int>& keepFds) {
  std::vector<std::string> args = argv, envStrings = environmentWith(env);
  auto argp = pointers(args), envp = pointers(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in this order: outFd becomes both standard output and error,
  // then standard input is opened on /dev/null.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto itself clears close-on-exec, so these descriptors reach the child.
  for (int fd : keepFds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a stop reaches whatever it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argp[0] and reports failure through its return value, not
  // errno.
  int err = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& logFile, const std::vector<int>& keepFds) {
  // Opened close-on-exec, so the child gets it only through the dup2 onto 1 and 2; the parent's
  // copy is closed on both the success and the failure path.
  int out = logFile.empty()
                ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                : open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot open " + logFile);
  try {
    pid_ = spawn(argv, env, out, keepFds);
  } catch (...) {
    close(out);
    throw;
  }
  close(out);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), waitStatus_(std::exchange(o.waitStatus_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child already owned is ended and reaped before the other's is taken over.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    waitStatus_ = std::exchange(o.waitStatus_, -1);
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs; any result other than its pid, an error
  // included, counts as running.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    waitStatus_ = status;
    return false;
  }
  return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // pid_ is cleared first, so a second stop() or the destructor returns -1 at once.
  pid_t pid = std::exchange(pid_, -1);
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal, SIGKILL included, yields -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output, std::chrono::milliseconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  try {
    pid = spawn(argv, env, fds[1], {});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  // The parent's write end must be closed, or read would never see end of file after the child
  // exits.
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // The loop ends on timeout, a poll error, end of file or a read error, whichever comes first.
    if (poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (output) output->append(buf, std::size_t(n));
  }
  close(fds[0]);
  int status = 0;
  // Once the output ends the child gets one more second to exit before SIGKILL; a killed child
  // returns -1.
  if (waitpid(pid, &status, WNOHANG) != pid) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder at " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace lumavex::test
