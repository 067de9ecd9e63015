// Receivers that come and go: eight receivers connect and leave at random for a while (two
// minutes by default) while a 1080p60 test pattern streams and one steady receiver watches.
// Prints the feeding rate and how long sendVideo took (it must never wait for receivers), what
// the steady receiver got, and descriptors, threads and resident memory before and after, which
// should come back to where they were.
//
//   bench_ndi_sender_churn [--seconds S] [--receivers N]
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/clock.h"
#include "engine/core/worker.h"
#include "engine/ndi/net.h"
#include "engine/ndi/receiver.h"
#include "engine/ndi/sender.h"
#include "engine/ndi/test_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts entries not starting with '.', so "." and ".." are skipped; on /proc/self/fd this
// includes the descriptor the listing itself holds, the same in both snapshots.
int countEntries(const char* folder) {
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Reads the status file token by token, skipping up to 1 KiB of each line whose first token is not
// "VmRSS:"; returns 0 if that key never appears.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// CPU time of the calling thread only, so the feeder can tell time spent working in the send calls
// from time spent waiting.
double threadCpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// Taken once after warm-up and once after the churners are gone; the two are printed side by side.
struct Snapshot {
  int fds, threads;
  long rss_KiB;
};

Snapshot snapshot() {
  return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), residentKiB()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120;
  int churners = 8;
  // Arguments are read in pairs and an unknown flag is skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (arg == "--receivers") {
      churners = std::atoi(argv[i + 1]);
    }
  }
  // An even argc means a flag was left without its value.
  if (seconds <= 0 || churners < 1 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_ndi_sender_churn [--seconds S] [--receivers N]\n");
    return 1;
  }

  ndi::SenderConfig config;
  config.bindAddress = "127.0.0.1";
  config.firstPort = 28961;
  config.sourceName = "Churn";
  ndi::Sender sender(config, engine::systemClock());
  std::string error;
  if (!sender.start(&error)) {
    std::fprintf(stderr, "bench_ndi_sender_churn: %s\n", error.c_str());
    return 1;
  }
  ndi::ReceiverConfig steadyConfig;
  steadyConfig.port = sender.port();
  steadyConfig.name = "CHURN (Steady)";
  // Stays connected through the whole run; only its counters, read before and after, are reported.
  ndi::Receiver steady(steadyConfig, engine::systemClock());
  if (!steady.start(&error)) {
    std::fprintf(stderr, "bench_ndi_sender_churn: %s\n", error.c_str());
    return 1;
  }

  // The feeder: 60 fps, timing each sendVideo and sendAudio call.
  ndi::TestPattern pattern(1920, 1080);
  std::vector<ndi::VideoFrame> frames;
  // Eight pictures are drawn once and sent in turn, so drawing costs nothing inside the timed
  // calls.
  for (std::uint32_t n = 0; n < 8; ++n) frames.push_back(pattern.videoFrame(n * 15, 0));
  std::atomic<bool> feeding{true};
  // Written by the feeder only, read after it is joined: wall time of each frame's calls, and
  // the feeder's own CPU time in them (the rest is waiting, mostly for a CPU on a busy machine).
  std::vector<double> callTimes_us;
  std::vector<double> callCpu_us;
  std::int64_t fed = 0;
  // The feeder runs until feeding is cleared after the final snapshot, so the stream never pauses
  // while receivers come and go.
  std::thread feeder([&] {
    engine::Worker::nameThisThread("bench-feed");
    // 800 stereo samples is 48000 / 60, one frame's worth of sound, held at a constant level.
    std::vector<float> tone(2 * 800, 0.1f);
    const auto start = Clock::now();
    for (int n = 0; feeding; ++n) {
      // Each frame is due at start + n × 16667 µs, so lateness does not build up; a frame already
      // overdue is sent at once.
      std::this_thread::sleep_until(start + std::chrono::microseconds(16'667) * n);
      ndi::VideoFrame frame = frames[std::size_t(n) % frames.size()];
      frame.timestamp_100ns = engine::systemClock().realtimeNow_100ns();
      const std::int64_t at = frame.timestamp_100ns;
      // The timing covers both sendVideo and sendAudio together.
      const auto before = Clock::now();
      const double cpuBefore = threadCpu_us();
      sender.sendVideo(std::move(frame));
      sender.sendAudio({tone.data(), 2, 48000, 800, at});
      callCpu_us.push_back(threadCpu_us() - cpuBefore);
      callTimes_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      ++fed;
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm: encoder, pools, first frames
  const Snapshot before = snapshot();
  const ndi::ReceiverStats steadyBefore = steady.stats();
  const ndi::SenderStats senderBefore = sender.stats();

  // With a fixed seed, the sequence of waits, slots and receiver kinds is the same on every run.
  std::mt19937 random(42);
  std::vector<std::unique_ptr<ndi::Receiver>> slots{std::size_t(churners)};
  long joins = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto churnStart = Clock::now();
  while (Clock::now() < end) {
    // Waits 50 to 299 ms between actions.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    auto& slot = slots[random() % slots.size()];
    // An occupied slot loses its receiver; an empty one gets a new receiver below.
    if (slot) {
      slot.reset();  // stops and closes both connections
      continue;
    }
    ndi::ReceiverConfig rc;
    rc.port = sender.port();
    rc.name = "CHURN (" + std::to_string(joins) + ")";
    rc.decodeVideo = false;
    // Kind 0 takes video only, kind 1 audio only and kind 2 both.
    const unsigned kind = random() % 3;
    rc.video = kind != 1;
    rc.audio = kind != 0;
    slot = std::make_unique<ndi::Receiver>(rc, engine::systemClock());
    if (!slot->start(&error)) {
      std::fprintf(stderr, "bench_ndi_sender_churn: %s\n", error.c_str());
      return 1;
    }
    ++joins;
  }
  // Used as the time base for every rate printed below.
  const double churned_s = std::chrono::duration<double>(Clock::now() - churnStart).count();
  // Destroys every churner still connected.
  slots.clear();
  // Until the sender has reaped every connection of the churners.
  while (sender.stats().connections > 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the reaped connections' threads and descriptors time to go before the second snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Snapshot after = snapshot();
  const ndi::ReceiverStats steadyAfter = steady.stats();
  const ndi::SenderStats senderAfter = sender.stats();
  // The feeder is stopped and joined only after the final snapshot, and before its vectors are
  // read.
  feeding = false;
  feeder.join();
  steady.stop();
  sender.stop();

  std::sort(callTimes_us.begin(), callTimes_us.end());
  std::sort(callCpu_us.begin(), callCpu_us.end());
  // Picks the index floor(p × (size − 1)); with 7200 calls, p99 is index 7127.
  const auto at = [](const std::vector<double>& v, double p) {
    return v[std::size_t(p * double(v.size() - 1))];
  };
  // Frames the sender took in between the two stats snapshots.
  const std::int64_t in = senderAfter.videoFramesIn - senderBefore.videoFramesIn;
  std::printf(
      "NDI sender under churn: %d receivers joining and leaving at random for %.0f s "
      "(%ld joins), 1920x1080 at 60 fps, one steady receiver\n",
      churners, churned_s, joins);
  std::printf(
      "feeding: %.2f fps; sendVideo+sendAudio per frame: median %.0f us, p99 %.0f us, max %.0f "
      "us of wall time, of which the feeder's own CPU: median %.0f us, p99 %.0f us\n",
      double(in) / churned_s, at(callTimes_us, 0.5), at(callTimes_us, 0.99), callTimes_us.back(),
      at(callCpu_us, 0.5), at(callCpu_us, 0.99));
  std::printf(
      "sender: %lld in, %lld encoded, %lld dropped before encoding, %lld dropped in "
      "connection queues, %lld connections accepted\n",
      static_cast<long long>(in),
      static_cast<long long>(senderAfter.videoFramesEncoded - senderBefore.videoFramesEncoded),
      static_cast<long long>(senderAfter.encodeQueueDropped - senderBefore.encodeQueueDropped),
      static_cast<long long>(senderAfter.connectionVideoDropped -
                             senderBefore.connectionVideoDropped),
      static_cast<long long>(senderAfter.connectionsAccepted - senderBefore.connectionsAccepted));
  // Pictures and losses of the steady receiver over the same span.
  std::printf("steady receiver: %lld pictures (%.2f fps), %lld missing\n",
              static_cast<long long>(steadyAfter.videoFrames - steadyBefore.videoFrames),
              double(steadyAfter.videoFrames - steadyBefore.videoFrames) / churned_s,
              static_cast<long long>(steadyAfter.videoDropped - steadyBefore.videoDropped));
  // Before and after values of descriptors, threads and resident memory.
  std::printf("descriptors %d -> %d, threads %d -> %d, resident %ld KiB -> %ld KiB\n", before.fds,
              after.fds, before.threads, after.threads, before.rss_KiB, after.rss_KiB);
  return 0;
}
