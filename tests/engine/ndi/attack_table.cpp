// The sender as a process under attack: lumavex-send-pattern with one well-behaved receiver
// (lumavex-receive) watching it throughout, while hostile peers try one attack after another.
// Each row checks that the watcher kept its connection and kept getting pictures, that the
// sender's own counters account for every hostile connection, and that the sender's
// descriptors and threads come back to what they were before the row and its memory stays
// within a bound; then it prints one line of a table with the figures.
//
//   lumavex_ndi_attack_table BIN_DIR [--sanitized]
//
// attack_table.sh runs it inside a private network namespace whose loopback carries the
// addresses below. The sender listens on every interface of that namespace, which are
// loopback only, so that each party reaches it at an address of its own and is seen from it:
// the attackers bind 127.0.0.1 (or 127.0.0.11-14 where one address is not enough), the watcher
// connects to 127.0.0.2 and a receiver that joins during an attack to 127.0.0.3.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/ndi/handles.h"
#include "engine/ndi/wire.h"
#include "tests/support/waiting.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr char kAttacker[] = "127.0.0.1";
constexpr char kWatcherAddress[] = "127.0.0.2";
constexpr char kJoinerAddress[] = "127.0.0.3";
// Attackers that need more connections than one address may hold.
constexpr const char* kOtherAttackers[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
constexpr int kPerPeer = 16;  // the sender's maxConnectionsPerPeer
constexpr std::size_t kInputBurst = 2 << 20;
constexpr std::size_t kInputRate = 64 << 10;
constexpr std::size_t kReadChunk = 64 << 10;

bool sanitized = false;
std::string onlyRows;  // --only ROW,ROW: run these rows alone, when looking into one
std::string binDir;
std::string workDir;
std::uint16_t port = 0;

// Deadlines are generous: they bound how long a failing run takes, never how fast the sender
// must be. The sanitizer build runs several times slower.
Clock::duration deadline(Clock::duration d) {
  return sanitized ? d * 3 : d;
}

// Waits for `done`, as long as `limit` allows on this build.
bool waitUntil(const std::function<bool()>& done, Clock::duration limit) {
  return lumavex::test::eventually(
      done, std::chrono::duration_cast<std::chrono::milliseconds>(deadline(limit)));
}

// ---------------------------------------------------------------------------------------------
// Child processes, killed with us whatever happens to us.

struct Process {
  pid_t pid = -1;
  std::string out;  // files its stdout and stderr go to
  std::string err;
  bool exited = false;
  int status = 0;
};

std::vector<Process*> children;

Process spawn(const std::string& name, std::vector<std::string> argv,
              const std::vector<std::string>& env = {}) {
  Process p;
  p.out = workDir + "/" + name + ".out";
  p.err = workDir + "/" + name + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  p.pid = pid;
  return p;
}

bool running(Process& p) {
  if (p.exited) return false;
  if (waitpid(p.pid, &p.status, WNOHANG) == p.pid) p.exited = true;
  return !p.exited;
}

// Its exit status once it has ended by itself or after `signal`; -1 if it had to be killed.
int finish(Process& p, int signal, Clock::duration limit) {
  if (running(p) && signal != 0) kill(p.pid, signal);
  if (!waitUntil([&] { return !running(p); }, limit)) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &p.status, 0);
    p.exited = true;
    return -1;
  }
  return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : 128 + WTERMSIG(p.status);
}

// ---------------------------------------------------------------------------------------------
// What the sender process says and holds.

using Counters = std::map<std::string, long long>;

// The sender's last whole "counters ..." line, and how many it has printed.
Counters senderCounters(Process& sender, int* lines = nullptr) {
  const std::string out = lumavex::test::readFile(sender.out);
  Counters last;
  int count = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("counters ", 0) != 0) continue;
    ++count;
    last.clear();
    std::istringstream words(line.substr(9));
    std::string word;
    while (words >> word) {
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos) last[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
    }
  }
  if (lines != nullptr) *lines = count;
  return last;
}

// Counters printed after this call began: the line after the next one, as the next one may
// have been taken just before.
Counters freshCounters(Process& sender) {
  int start = 0, now = 0;
  senderCounters(sender, &start);
  Counters c;
  waitUntil([&] { return (c = senderCounters(sender, &now), now >= start + 2); }, 10s);
  return c;
}

Counters difference(const Counters& after, const Counters& before) {
  Counters d;
  for (const auto& [key, value] : after) {
    const auto b = before.find(key);
    d[key] = value - (b == before.end() ? 0 : b->second);
  }
  return d;
}

int countEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

struct Holdings {
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;
};

Holdings holdings(pid_t pid) {
  Holdings h;
  const std::string proc = "/proc/" + std::to_string(pid);
  h.fds = countEntries(proc + "/fd");
  h.threads = countEntries(proc + "/task");
  std::istringstream status(lumavex::test::readFile(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) h.rssKiB = std::atol(line.c_str() + 6);
  }
  return h;
}

// Samples the resident size while a row runs, for its peak.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), holdings(pid).rssKiB);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~PeakMemory() {
    stop_ = true;
    thread_.join();
  }
  long peakKiB() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The watcher's line a second: "HH:MM:SS   29.9 fps  123 pictures  0 missing ...".

struct WatchSample {
  double fps = 0;
  long pictures = 0;
  long missing = 0;
};

std::vector<WatchSample> watchSamples(Process& watcher) {
  std::vector<WatchSample> samples;
  std::istringstream out(lumavex::test::readFile(watcher.out));
  std::string line;
  while (std::getline(out, line)) {
    WatchSample s;
    if (std::sscanf(line.c_str(), "%*s %lf fps %ld pictures %ld missing", &s.fps, &s.pictures,
                    &s.missing) == 3) {
      samples.push_back(s);
    }
  }
  return samples;
}

// ---------------------------------------------------------------------------------------------
// Hostile peers: raw sockets from a chosen address, non-blocking.

ndi::UniqueFd attackerSocket(const char* from, int receiveBuffer = 0) {
  ndi::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (receiveBuffer > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, kAttacker, &remote.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
       errno != EINPROGRESS)) {
    std::fprintf(stderr, "attacker socket from %s: %s\n", from, std::strerror(errno));
    return ndi::UniqueFd();
  }
  return fd;
}

std::vector<ndi::UniqueFd> attackers(int count, const char* from, int receiveBuffer = 0) {
  std::vector<ndi::UniqueFd> fds;
  for (int i = 0; i < count; ++i) fds.push_back(attackerSocket(from, receiveBuffer));
  return fds;
}

bool connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0;
}

bool allConnected(const std::vector<ndi::UniqueFd>& fds) {
  return waitUntil(
      [&] {
        return std::all_of(fds.begin(), fds.end(), [](auto& f) { return connected(f.get()); });
      },
      20s);
}

// Whether the sender has closed this connection; reads and drops what it sent.
bool closedByPeer(int fd) {
  pollfd p{fd, short(POLLRDHUP | POLLIN), 0};
  if (poll(&p, 1, 0) != 1) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  std::uint8_t sink[65536];
  while (true) {
    const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

int countClosedByPeer(const std::vector<ndi::UniqueFd>& fds) {
  return int(std::count_if(fds.begin(), fds.end(), [](auto& f) { return closedByPeer(f.get()); }));
}

bool allClosedByPeer(const std::vector<ndi::UniqueFd>& fds, Clock::duration limit) {
  return waitUntil([&] { return countClosedByPeer(fds) == int(fds.size()); }, limit);
}

// Writes as much of `bytes` as the socket takes within `limit`; false once the peer has gone.
bool sendSome(int fd, const Bytes& bytes, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += std::size_t(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= end) return true;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return true;
}

void resetOnClose(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& xml) {
  return ndi::buildTextMessage(xml);
}

// What a real receiver says first, as the official monitor says it.
Bytes hello(const std::string& name, bool video, bool audio) {
  const auto flag = [](bool on) { return on ? "\"true\"" : "\"false\""; };
  return text(R"(<ndi_version text="3" video="5" audio="4" chunk="1" sdk="5.6.0.0" )"
              R"(platform="LINUX64"/>)") +
         text("<ndi_identify name=\"" + name + "\"/>") +
         text(std::string("<ndi_enabled_streams video=") + flag(video) + " audio=" + flag(audio) +
              " text=\"false\"/>");
}

Bytes prefixOnly(std::uint16_t version, std::uint16_t type, std::uint32_t header,
                 std::uint32_t payload) {
  Bytes bytes(ndi::kPrefixBytes);
  ndi::writePrefix({version, type, header, payload}, bytes.data());
  return bytes;
}

std::mt19937_64 noise(20240611);  // the same bytes every run

Bytes randomBytes(std::size_t size) {
  Bytes bytes(size);
  for (auto& b : bytes) b = std::uint8_t(noise());
  return bytes;
}

// A receiver that joins while an attack goes on, from an address of its own.
Process startJoiner(const std::string& name) {
  return spawn(name, {binDir + "/lumavex-receive", "--summary", "--quiet", "--frames", "15",
                      "--seconds", sanitized ? "60" : "20", "--name", "Joiner",
                      std::string(kJoinerAddress) + ":" + std::to_string(port)});
}

// How many pictures it got, or -1 when it failed.
long joinerFrames(Process& joiner) {
  const int status = finish(joiner, 0, 70s);
  const std::string out = lumavex::test::readFile(joiner.out);
  const std::size_t at = out.find(" frames=");
  if (status != 0 || at == std::string::npos) return -1;
  return std::atol(out.c_str() + at + 8);
}

// ---------------------------------------------------------------------------------------------
// The table.

struct Row {
  std::string name;
  std::string attack;  // what the attackers did, with figures
  std::string sender;  // what the sender's counters show of it
  long frames = 0, missing = 0;
  double worstFps = 0;
  Holdings before, after;
  long peakKiB = 0;
  double seconds = 0;
  std::vector<std::string> failures;

  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

struct Table {
  Process* sender = nullptr;
  Process* watcher = nullptr;
  Holdings start;    // before the first row
  long rssBoundKiB;  // how far above `start` the sender's memory may be after a row
  std::vector<Row> rows;

  // Runs one row. `attack` gets the row and the sender's counters from before it.
  void run(const std::string& name, const std::function<void(Row&, const Counters&)>& attack);
};

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", double(kib) / 1024);
  return text;
}

void printRow(const Row& r) {
  char line[1024];
  std::snprintf(line, sizeof line,
                "%-14s| %-48s| %5ld %4ld %5.1f | %-44s| %3d->%-3d | %3d->%-3d | %4s->%-4s (%4s) "
                "| %5.1f | %s",
                r.name.c_str(), r.attack.c_str(), r.frames, r.missing, r.worstFps, r.sender.c_str(),
                r.before.fds, r.after.fds, r.before.threads, r.after.threads,
                mib(r.before.rssKiB).c_str(), mib(r.after.rssKiB).c_str(), mib(r.peakKiB).c_str(),
                r.seconds, r.failures.empty() ? "ok" : "FAIL");
  std::printf("%s\n", line);
  for (const std::string& f : r.failures) std::printf("    FAIL: %s\n", f.c_str());
  std::fflush(stdout);
}

void printHeader() {
  std::printf("%-14s| %-48s| %5s %4s %5s | %-44s| %-8s | %-8s | %-16s | %5s |\n", "row", "attack",
              "frame", "miss", "min/s", "sender's counters (change)", "fds", "threads",
              "RSS MiB (peak)", "s");
  std::fflush(stdout);
}

void Table::run(const std::string& name, const std::function<void(Row&, const Counters&)>& attack) {
  if (!onlyRows.empty() && onlyRows.find("," + name + ",") == std::string::npos) return;
  Row row;
  row.name = name;
  row.before = holdings(sender->pid);
  const Counters before = freshCounters(*sender);
  const std::size_t samplesBefore = watchSamples(*watcher).size();
  const auto started = Clock::now();
  {
    PeakMemory peak(sender->pid);
    attack(row, before);
    // Every hostile connection closed, by the sender or by its attacker: the sender must give
    // back every descriptor and thread it took for them.
    const bool settled = waitUntil(
        [&] {
          const Holdings h = holdings(sender->pid);
          return h.fds == row.before.fds && h.threads == row.before.threads;
        },
        30s);
    row.after = holdings(sender->pid);
    row.peakKiB = std::max(peak.peakKiB(), row.after.rssKiB);
    row.check(settled, "descriptors or threads not back to " + std::to_string(row.before.fds) +
                           " and " + std::to_string(row.before.threads));
  }
  row.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  row.check(row.after.rssKiB <= start.rssKiB + rssBoundKiB,
            "resident memory " + mib(row.after.rssKiB) + " MiB, more than " +
                mib(start.rssKiB + rssBoundKiB) + " MiB");
  // The watcher: still connected (it ends when its connection does), and still getting
  // pictures. How many it missed is printed; on a busy machine it need not be zero.
  const std::vector<WatchSample> samples = watchSamples(*watcher);
  row.check(running(*watcher), "the watcher lost its connection");
  if (samples.size() > samplesBefore && samplesBefore > 0) {
    const WatchSample& first = samples[samplesBefore - 1];
    const WatchSample& last = samples.back();
    row.frames = last.pictures - first.pictures;
    row.missing = last.missing - first.missing;
    row.worstFps = last.fps;
    for (std::size_t i = samplesBefore; i < samples.size(); ++i) {
      row.worstFps = std::min(row.worstFps, samples[i].fps);
    }
  }
  row.check(row.frames > 0, "the watcher got no pictures during the row");
  printRow(row);
  rows.push_back(row);
}

std::string figures(const Counters& d, const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    const auto it = d.find(k);
    out += (out.empty() ? "" : " ") + k + "+" + std::to_string(it == d.end() ? 0 : it->second);
  }
  return out;
}

// Raw control characters, other than the line ends, in what the sender wrote.
long controlCharacters(const std::string& text) {
  return long(std::count_if(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\n') || u == 0x7f;
  }));
}

long lineCount(const std::string& text) {
  return long(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: lumavex_ndi_attack_table BIN_DIR [--sanitized] [--only ROW,ROW]\n");
    return 2;
  }
  binDir = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sanitized") == 0) sanitized = true;
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      onlyRows = "," + std::string(argv[++i]) + ",";
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The flood holds a thousand sockets at once.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  char dir[] = "/tmp/lumavex-attack.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  workDir = dir;

  const auto tableStarted = Clock::now();
  Process sender = spawn(
      "sender", {binDir + "/lumavex-send-pattern", "--bind", "0.0.0.0", "--no-publish", "--size",
                 "1280x720", "--rate", "30", "--name", "Attack Table", "--counters"});
  children.push_back(&sender);
  const auto fail = [&](const std::string& why) {
    std::printf("FAIL: %s\nsender's output in %s\n", why.c_str(), workDir.c_str());
    for (Process* p : children) finish(*p, SIGKILL, 5s);
    return 1;
  };
  waitUntil(
      [&] {
        return lumavex::test::readFile(sender.out).find("sending ") != std::string::npos || !running(sender);
      },
      10s);
  {
    const std::string out = lumavex::test::readFile(sender.out);
    const std::size_t colon = out.find(':', out.find(" on "));
    if (colon == std::string::npos) return fail("the sender did not start");
    port = std::uint16_t(std::atoi(out.c_str() + colon + 1));
  }
  Process watcher = spawn("watcher", {binDir + "/lumavex-receive", "--summary", "--name", "Watcher",
                                      std::string(kWatcherAddress) + ":" + std::to_string(port)});
  children.push_back(&watcher);
  if (!waitUntil(
          [&] {
            const auto s = watchSamples(watcher);
            return !s.empty() && s.back().pictures > 0 &&
                   senderCounters(sender)["connections"] == 2;
          },
          20s)) {
    return fail("the watcher gets no pictures");
  }

  Table table;
  table.sender = &sender;
  table.watcher = &watcher;
  table.start = holdings(sender.pid);
  // Freed memory need not go back to the system at once (malloc's arenas; the sanitizer's
  // quarantine), but what hostile peers made the sender take must not pile up row after row.
  table.rssBoundKiB = (sanitized ? 384 : 96) * 1024;
  std::printf(
      "sender: 1280x720 at 30 fps on port %u; at the start %d descriptors, %d threads, "
      "%s MiB resident; memory bound +%s MiB\n\n",
      unsigned(port), table.start.fds, table.start.threads, mib(table.start.rssKiB).c_str(),
      mib(table.rssBoundKiB).c_str());
  printHeader();

  // 1. Random bytes on many connections, a wave at a time; and random bodies in well-framed
  // text messages, which are skipped and counted, the connection kept.
  table.run("garbage", [&](Row& row, const Counters& before) {
    constexpr int kWaves = 8;
    int closed = 0;
    for (int wave = 0; wave < kWaves; ++wave) {
      auto fds = attackers(kPerPeer, kAttacker);
      allConnected(fds);
      for (auto& f : fds) sendSome(f.get(), randomBytes(64 << 10), 2s);
      allClosedByPeer(fds, 10s);
      closed += countClosedByPeer(fds);
    }
    constexpr int kFramed = 8, kMessages = 4;
    auto framed = attackers(kFramed, kAttacker);
    allConnected(framed);
    for (auto& f : framed) {
      for (int m = 0; m < kMessages; ++m) {
        const std::uint32_t body = 4096;
        sendSome(f.get(), prefixOnly(1, 2, 8, body) + randomBytes(8 + body), 2s);
      }
    }
    Counters d;
    const bool counted = waitUntil(
        [&] {
          d = difference(senderCounters(*table.sender), before);
          return d["not_understood"] >= kFramed * kMessages;
        },
        10s);
    const int framedClosed = countClosedByPeer(framed);
    framed.clear();
    d = difference(freshCounters(*table.sender), before);
    const int raw = kWaves * kPerPeer;
    row.attack = std::to_string(raw) + " conns x 64 KiB random, " + std::to_string(kFramed) +
                 " x " + std::to_string(kMessages) + " framed random texts";
    row.sender = figures(d, {"bad_input", "refused", "not_understood"});
    row.check(closed == raw, "only " + std::to_string(closed) + " of " + std::to_string(raw) +
                                 " random connections were closed by the sender");
    row.check(d["bad_input"] + d["refused"] == raw, "bad input and refusals do not add up");
    row.check(counted, "framed random texts not counted as not understood");
    row.check(framedClosed == 0, "the sender closed well-framed connections");
  });

  // 2. Frame headers announcing more than the sender takes.
  table.run("oversize", [&](Row& row, const Counters& before) {
    const Bytes announcements[] = {
        prefixOnly(1, 2, 8, (1u << 20) - 7),  // one byte over, header and payload together
        prefixOnly(1, 2, 8, 0xffffffffu), prefixOnly(1, 2, 1u << 20, 8),  // a header of 1 MiB
        prefixOnly(4, 0, 57, 100u << 20),                                 // a 100 MiB video message
    };
    auto fds = attackers(kPerPeer, kAttacker);
    allConnected(fds);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      sendSome(fds[i].get(), announcements[i % 4] + randomBytes(4096), 2s);
    }
    const bool closed = allClosedByPeer(fds, 10s);
    fds.clear();
    Counters d = difference(freshCounters(*table.sender), before);
    row.attack = std::to_string(kPerPeer) + " conns announcing 1 MiB+1 .. 4 GiB";
    row.sender = figures(d, {"bad_input", "refused"});
    row.check(closed, "the sender kept a connection that announced too much");
    row.check(d["bad_input"] == kPerPeer, "not every one counted as bad input");
  });

  // 3. A thousand connection attempts at once from one address; a receiver from another
  // address joins while they come in.
  table.run("flood", [&](Row& row, const Counters& before) {
    constexpr int kAttempts = 1000;
    auto fds = attackers(kAttempts, kAttacker);
    Process joiner = startJoiner("flood-joiner");
    Counters d;
    // The joiner's two connections are counted too.
    const bool accounted = waitUntil(
        [&] {
          d = difference(senderCounters(*table.sender), before);
          return d["accepted"] + d["refused"] >= kAttempts + 2;
        },
        60s);
    const long joined = joinerFrames(joiner);
    fds.clear();
    d = difference(freshCounters(*table.sender), before);
    row.attack =
        std::to_string(kAttempts) + " connects; joiner got " + std::to_string(joined) + " frames";
    row.sender = figures(d, {"accepted", "refused", "silent"});
    row.check(accounted && d["accepted"] + d["refused"] == kAttempts + 2,
              "the sender did not accept or refuse every attempt");
    row.check(joined > 0, "a receiver from another address got no pictures during the flood");
  });

  // 4. Slowloris: a valid hello, one byte a second, on 70 connections; a receiver joins.
  table.run("slowloris", [&](Row& row, const Counters& before) {
    constexpr int kCount = 70;
    const Bytes slow = text(R"(<ndi_version text="3" video="5" audio="4" sdk="5.6.0.0"/>)");
    auto fds = attackers(kCount, kAttacker);
    allConnected(fds);
    Process joiner = startJoiner("slowloris-joiner");
    std::vector<bool> gone(fds.size(), false);
    const auto end = Clock::now() + deadline(30s);
    for (std::size_t at = 0; Clock::now() < end; ++at) {
      int open = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!gone[i]) gone[i] = closedByPeer(fds[i].get());
        if (gone[i]) continue;
        ++open;
        if (at < slow.size()) send(fds[i].get(), &slow[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (open == 0) break;
      std::this_thread::sleep_for(1s);
    }
    const int closed = int(std::count(gone.begin(), gone.end(), true));
    const long joined = joinerFrames(joiner);
    fds.clear();
    Counters d = difference(freshCounters(*table.sender), before);
    row.attack = std::to_string(kCount) + " conns, hello at 1 byte/s; joiner got " +
                 std::to_string(joined) + " frames";
    row.sender = figures(d, {"accepted", "refused", "silent"});
    row.check(closed == kCount, "only " + std::to_string(closed) + " closed by the sender");
    row.check(d["silent"] + d["refused"] == kCount, "silent closes and refusals do not add up");
    row.check(joined > 0, "a receiver from another address got no pictures during slowloris");
  });

  // 5. Every free slot taken by connections that never say anything, from several addresses:
  // a newcomer takes the place of one; the rest are closed for their silence, and a receiver
  // that comes later gets in.
  table.run("silent", [&](Row& row, const Counters& before) {
    constexpr int kCount = 62;  // with the watcher's two, every one of the 64
    std::vector<ndi::UniqueFd> fds;
    for (int i = 0; i < kCount; ++i) {
      fds.push_back(attackerSocket(kOtherAttackers[i / kPerPeer]));
    }
    allConnected(fds);
    // Accepted after the 62, so seen while every slot is taken.
    ndi::UniqueFd probe = attackerSocket(kJoinerAddress);
    const bool probeRefused = waitUntil([&] { return closedByPeer(probe.get()); }, 2s);
    probe.reset();
    const bool closed = allClosedByPeer(fds, 30s);
    fds.clear();
    Process joiner = startJoiner("silent-joiner");
    const long joined = joinerFrames(joiner);
    Counters d = difference(freshCounters(*table.sender), before);
    row.attack = std::to_string(kCount) + " mute conns; newcomer " +
                 (probeRefused ? "refused" : "let in") + ", then got " + std::to_string(joined);
    row.sender = figures(d, {"accepted", "evicted", "refused", "silent"});
    row.check(closed, "the sender kept silent connections");
    // The newcomer takes a mute one's place; the rest are closed for their silence.
    row.check(d["silent"] + d["evicted"] >= kCount && d["silent"] + d["evicted"] <= kCount + 1,
              "silent closes and evictions: " + std::to_string(d["silent"] + d["evicted"]));
    row.check(joined > 0, "no receiver got in after the silent ones were closed");
  });

  // 5b. Every slot held by connections from many addresses (two from each, under the
  // per-address cap) that say a proper hello, ask for no stream, then nothing more; and the
  // same with mute connections that come straight back whenever one is closed. A receiver
  // joining during either takes the place of one of them and gets pictures at once.
  std::vector<std::string> manyAddresses;
  for (int i = 1; i <= 35; ++i) manyAddresses.push_back("127.0.1." + std::to_string(i));
  const auto joinDuring = [&](const std::string& name, double* seconds) {
    const auto joining = Clock::now();
    Process joiner = startJoiner(name);
    const long joined = joinerFrames(joiner);
    *seconds = std::chrono::duration<double>(Clock::now() - joining).count();
    return joined;
  };
  const auto timeText = [](double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return std::string(text);
  };
  table.run("idle-hold", [&](Row& row, const Counters& before) {
    constexpr int kCount = 70;
    std::vector<ndi::UniqueFd> fds;
    for (int i = 0; i < kCount; ++i) fds.push_back(attackerSocket(manyAddresses[i / 2].c_str()));
    allConnected(fds);
    const Bytes idle = hello("IDLE (Holder)", false, false);
    for (auto& f : fds) sendSome(f.get(), idle, 2s);
    waitUntil([&] { return senderCounters(*table.sender)["connections"] == 64; }, 10s);
    // Holders of an hour ago, as far as the sender can tell: past the grace that keeps a young
    // connection (the joiner's own first one, among others) from being pushed out.
    std::this_thread::sleep_for(deadline(3s));
    double seconds = 0;
    const long joined = joinDuring("idle-hold-joiner", &seconds);
    fds.clear();
    Counters d = difference(freshCounters(*table.sender), before);
    row.attack = std::to_string(kCount) + " idle conns, 35 addrs; joiner got " +
                 std::to_string(joined) + " in " + timeText(seconds);
    row.sender = figures(d, {"accepted", "evicted", "refused", "idle"});
    row.check(joined > 0, "a receiver got no pictures while idle connections held every slot");
    row.check(d["evicted"] >= 2, "the joiner's two connections took no one's place");
  });

  table.run("idle-churn", [&](Row& row, const Counters& before) {
    constexpr int kCount = 70;
    std::vector<ndi::UniqueFd> fds;
    for (int i = 0; i < kCount; ++i) fds.push_back(attackerSocket(manyAddresses[i / 2].c_str()));
    std::atomic<bool> done{false};
    std::atomic<long> reconnects{0};
    // The attackers come back as soon as the sender closes one, for as long as the row lasts.
    std::thread churn([&] {
      while (!done) {
        for (int i = 0; i < kCount; ++i) {
          if (!closedByPeer(fds[std::size_t(i)].get())) continue;
          fds[std::size_t(i)] = attackerSocket(manyAddresses[i / 2].c_str());
          ++reconnects;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(deadline(2s));
    double seconds = 0;
    const long joined = joinDuring("idle-churn-joiner", &seconds);
    std::this_thread::sleep_for(deadline(3s));
    done = true;
    churn.join();
    fds.clear();
    Counters d = difference(freshCounters(*table.sender), before);
    row.attack = std::to_string(kCount) + " mute, back " + std::to_string(reconnects.load()) +
                 "x; joiner got " + std::to_string(joined) + " in " + timeText(seconds);
    row.sender = figures(d, {"accepted", "evicted", "refused", "silent"});
    row.check(joined > 0, "a receiver got no pictures while mute connections churned");
  });

  // 6. Receivers that say hello, ask for video and audio, then never read.
  table.run("never-reading", [&](Row& row, const Counters& before) {
    auto fds = attackers(kPerPeer, kAttacker, 4096);
    allConnected(fds);
    for (auto& f : fds) sendSome(f.get(), hello("Never Reads", true, true), 2s);
    Counters d;
    const auto started = Clock::now();
    const bool stalled = waitUntil(
        [&] {
          d = difference(senderCounters(*table.sender), before);
          return d["stalled"] >= kPerPeer;
        }, 60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The sender's end of the connection is gone once its descriptors are back (checked after
    // the row); its FIN waits behind data this peer never reads, so the peer cannot see it.
    fds.clear();
    d = difference(freshCounters(*table.sender), before);
    char attack[128];
    std::snprintf(attack, sizeof attack, "%d conns never read; all closed after %.0f s", kPerPeer,
                  seconds);
    row.attack = attack;
    row.sender = figures(d, {"stalled", "silent", "bad_input", "frames_dropped"});
    row.check(stalled && d["stalled"] == kPerPeer, "not every never-reading connection closed");
  });

  // 7. Valid 500 KB XML messages, as fast as four connections can send them.
  table.run("xml-flood", [&](Row& row, const Counters& before) {
    constexpr int kCount = 4;
    const std::string pad(500'000, 'x');
    const Bytes unknown = text("<lumavex_flood pad=\"" + pad + "\"/>");
    const Bytes tally =
        text("<ndi_tally on_program=\"false\" on_preview=\"false\" pad=\"" + pad + "\"/>");
    auto fds = attackers(kCount, kAttacker);
    allConnected(fds);
    const auto started = Clock::now();
    for (auto& f : fds) sendSome(f.get(), hello("Flood", false, false), 2s);
    std::vector<Bytes> pending(fds.size());
    std::vector<std::size_t> written(fds.size(), 0);
    long long sent = 0;
    int messages = 0;
    const auto end = started + (sanitized ? 4s : 6s);
    while (Clock::now() < end) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        closedByPeer(fds[i].get());  // reads what the sender says
        if (written[i] == pending[i].size()) {
          pending[i] = (messages++ % 2 == 0) ? unknown : tally;
          written[i] = 0;
        }
        const ssize_t n = send(fds[i].get(), pending[i].data() + written[i],
                               pending[i].size() - written[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          written[i] += std::size_t(n);
          sent += n;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    // Read while the attackers are still there: a peer that hangs up is read to its end.
    const Counters at = difference(freshCounters(*table.sender), before);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const int closed = countClosedByPeer(fds);
    // Gone at once: closed gracefully, a flooder's queued megabytes would still be read at the
    // budget's pace, holding its slot as long as if it were still sending.
    for (auto& f : fds) resetOnClose(f.get());
    fds.clear();
    const long long budget =
        kCount * (long long)(kInputBurst + kInputRate * (elapsed + 1) + kReadChunk);
    row.attack = std::to_string(kCount) + " conns sent " + std::to_string(sent >> 20) +
                 " MiB of 500 KB texts in " + std::to_string(int(elapsed)) + " s";
    row.sender = "read " + std::to_string(at.at("bytes_received") >> 20) + " MiB (budget " +
                 std::to_string(budget >> 20) + "), " +
                 figures(at, {"not_understood", "input_pauses"});
    row.check(at.at("bytes_received") <= budget, "read more than the input budget allows");
    row.check(at.at("not_understood") >= kCount, "the flood's texts were not counted");
    row.check(at.at("input_pauses") > 0, "reading never paused");
    row.check(closed == 0, "the sender closed a connection that sent valid messages");
  });

  // 8. Values of about 1 MiB each, on many connections at once.
  table.run("fat-values", [&](Row& row, const Counters& before) {
    const int count = sanitized ? kPerPeer : 2 * kPerPeer;
    // As large as a message may be: header and payload together at most 1 MiB.
    const auto fat = [](const std::string& head, const std::string& tail) {
      const std::size_t room = (1u << 20) - ndi::kTextHeaderBytes - 1 - head.size() - tail.size();
      return text(head + std::string(room, 'A') + tail);
    };
    const Bytes messages = hello("Fat", false, false) + fat("<ndi_identify name=\"", "\"/>") +
                           fat("<ndi_version sdk=\"", "\"/>");
    std::vector<ndi::UniqueFd> fds = attackers(kPerPeer, kAttacker);
    if (count > kPerPeer) {
      for (auto& f : attackers(count - kPerPeer, kOtherAttackers[0])) fds.push_back(std::move(f));
    }
    allConnected(fds);
    // Each peer's messages in turn, a socket buffer at a time, until all are written.
    std::vector<std::size_t> written(fds.size(), 0);
    waitUntil(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < fds.size(); ++i) {
            closedByPeer(fds[i].get());
            const ssize_t n = send(fds[i].get(), messages.data() + written[i],
                                   messages.size() - written[i], MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written[i] += std::size_t(n);
            all = all && written[i] == messages.size();
          }
          return all;
        }, 60s);
    Counters d;
    const long long total = (long long)messages.size() * count;
    const bool read = waitUntil(
        [&] {
          d = difference(senderCounters(*table.sender), before);
          return d["bytes_received"] >= total;
        },
        30s);
    const int closed = countClosedByPeer(fds);
    fds.clear();
    row.attack = std::to_string(count) + " conns x 2 values of 1 MiB (" +
                 std::to_string(total >> 20) + " MiB)";
    row.sender = figures(d, {"bad_input", "not_understood"}) + ", all read";
    row.check(read, "the sender did not read every value");
    row.check(closed == 0, "the sender closed a connection that sent valid messages");
  });

  // 9. Names and versions that would forge log lines or drive the terminal: encoded and raw
  // newlines and escape characters. The names reach the sender's line a second through the
  // receivers' reports; a broken prefix of the same bytes reaches its warning.
  std::size_t outBefore = 0, errBefore = 0;
  table.run("log-injection", [&](Row& row, const Counters& before) {
    outBefore = lumavex::test::readFile(sender.out).size();
    errBefore = lumavex::test::readFile(sender.err).size();
    const auto started = Clock::now();
    const std::string forged = "ndi: forged line";
    const std::vector<std::string> names = {
        "Evil&#10;" + forged + "&#27;[31m&#13;",
        "Evil\n" + forged + "\x1b]0;title\x07",
        "Evil&#x1b;[2J&#x0a;" + forged,
        "Evil\r\n" + forged + "\x1b[31m",
    };
    std::vector<ndi::UniqueFd> fds = attackers(int(names.size()), kAttacker);
    allConnected(fds);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const Bytes bytes =
          text("<ndi_version text=\"3\" video=\"5\" audio=\"4\" sdk=\"" + names[i] + "\"/>") +
          text("<ndi_identify name=\"" + names[i] + "\"/>") +
          text("<" + std::string("evil\x1b[2J") + "/>") +
          text(R"(<ndi_enabled_streams video="false" audio="false" text="false"/>)") +
          text(R"(<ntk_conn_feedback><video min="1" max="2" ave="1.5" deviation="0.1"/>)"
               R"(</ntk_conn_feedback>)");
      sendSome(fds[i].get(), bytes, 2s);
    }
    // The names in the sender's line a second, escaped.
    const bool shown = waitUntil(
        [&] { return lumavex::test::readFile(sender.out).find("Evil\\x", outBefore) != std::string::npos; }, 10s);
    // A broken prefix made of the same bytes closes two of them, with a warning.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string raw = "\x1b[2J\n" + forged + "\n";
      sendSome(fds[i].get(), Bytes(raw.begin(), raw.end()), 2s);
    }
    const bool brokenClosed =
        waitUntil([&] { return closedByPeer(fds[0].get()) && closedByPeer(fds[1].get()); }, 10s);
    Counters d = difference(freshCounters(*table.sender), before);
    fds.clear();
    const std::string out = lumavex::test::readFile(sender.out).substr(outBefore);
    const std::string err = lumavex::test::readFile(sender.err).substr(errBefore);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long errLines = lineCount(err);
    const long controls = controlCharacters(out) + controlCharacters(err);
    const bool forgedLine = ("\n" + out).find("\n" + forged) != std::string::npos ||
                            ("\n" + err).find("\n" + forged) != std::string::npos;
    row.attack = std::to_string(names.size()) + " names with newlines, ESC; 2 broken prefixes";
    row.sender = std::to_string(errLines) + " log lines, " + std::to_string(controls) +
                 " raw ctrl chars, " + figures(d, {"bad_input"});
    row.check(shown, "the hostile names never reached the sender's line a second");
    row.check(brokenClosed && d["bad_input"] == 2, "broken prefixes not closed as bad input");
    row.check(controls == 0, "a raw control character reached the sender's output");
    row.check(!forgedLine, "a peer forged a line in the sender's output");
    // Each kind of line a peer can cause goes out at most once a second.
    row.check(errLines <= 2 * (long(seconds) + 2),
              std::to_string(errLines) + " log lines in " + std::to_string(int(seconds)) + " s");
  });

  // The whole run: the watcher's figures, and what the sender wrote.
  const double tableSeconds = std::chrono::duration<double>(Clock::now() - tableStarted).count();
  const int watcherStatus = finish(watcher, SIGINT, 10s);
  const int senderStatus = finish(sender, SIGTERM, 10s);
  const std::string summary = lumavex::test::readFile(watcher.out);
  const std::size_t at = summary.rfind("source=");
  const std::string senderErr = lumavex::test::readFile(sender.err);
  const long errLines = lineCount(senderErr);
  const long controls = controlCharacters(lumavex::test::readFile(sender.out)) + controlCharacters(senderErr);
  std::printf("\nwatcher: %s", at == std::string::npos ? "no summary\n" : summary.c_str() + at);
  std::printf("sender: %ld lines on stderr in %.0f s, %ld raw control characters in its output\n",
              errLines, tableSeconds, controls);
  std::vector<std::string> failures;
  for (const Row& r : table.rows) {
    for (const std::string& f : r.failures) failures.push_back(r.name + ": " + f);
  }
  if (watcherStatus != 0)
    failures.push_back("the watcher ended with " + std::to_string(watcherStatus));
  if (senderStatus != 0)
    failures.push_back("the sender ended with " + std::to_string(senderStatus));
  if (controls != 0) failures.push_back("raw control characters in the sender's output");
  // Two lines a second at most (refusals, closes), whatever the attacks did.
  if (errLines > 2 * (long(tableSeconds) + 2)) failures.push_back("too many log lines");
  if (!failures.empty()) {
    for (const std::string& f : failures) std::printf("FAIL %s\n", f.c_str());
    std::printf("outputs kept in %s\n", workDir.c_str());
    return 1;
  }
  std::printf("PASS\n");
  std::filesystem::remove_all(workDir);
  return 0;
}
