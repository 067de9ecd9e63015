// The NDI sender alone: a 1920x1080 test pattern at 60 fps with stereo sound, to one receiver
// and then to several over loopback. Prints pictures received and lost, the delay from the
// frame's timestamp to the decoded picture, and the sender's CPU time per frame, read from its
// named threads, so that the receivers in this process are not counted.
//
//   bench_ndi_sender [--seconds S] [--receivers N] [--size WxH]
//
// With N receivers, the first decodes (its delay is the one printed) and the others only read
// and count, so that on a small machine the decoders do not starve the sender.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/clock.h"
#include "engine/ndi/net.h"
#include "engine/ndi/receiver.h"
#include "engine/ndi/sender.h"
#include "engine/ndi/test_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadCpu {
  double encode_ms = 0;       // lvx-ndi-encode
  double connections_ms = 0;  // lvx-ndi-conn-*, lvx-ndi-accept
};

// CPU time of the sender's threads so far, from the scheduler's nanosecond counters.
ThreadCpu senderCpu() {
  ThreadCpu cpu;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return cpu;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::ifstream(dir + "/comm") >> name;
    double ns = 0;
    std::ifstream(dir + "/schedstat") >> ns;
    if (name == "lvx-ndi-encode") {
      cpu.encode_ms += ns / 1e6;
    } else if (name.rfind("lvx-ndi-conn-", 0) == 0 || name == "lvx-ndi-accept") {
      cpu.connections_ms += ns / 1e6;
    }
  }
  closedir(tasks);
  return cpu;
}

struct Phase {
  int receivers = 0;
  std::int64_t sent = 0;
  std::int64_t received = 0;           // by the decoding receiver
  std::int64_t lost = 0;               // sent but never decoded there
  std::int64_t encodeDropped = 0;      // overtaken before encoding
  std::int64_t connectionDropped = 0;  // overtaken in a connection's queue
  double delayMedian_ms = 0;
  double delayP95_ms = 0;
  double encode_ms = 0;       // per frame
  double connections_ms = 0;  // per frame
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::size_t(std::lround(p * double(v.size() - 1)))];
}

Phase run(int receivers, double seconds, const std::vector<ndi::VideoFrame>& frames) {
  ndi::SenderConfig config;
  config.bindAddress = "127.0.0.1";
  config.firstPort = 28961;
  config.sourceName = "Bench";
  ndi::Sender sender(config, engine::systemClock());
  std::string error;
  if (!sender.start(&error)) {
    std::fprintf(stderr, "bench_ndi_sender: %s\n", error.c_str());
    std::exit(1);
  }
  std::mutex mutex;
  std::vector<double> delays_ms;  // guarded by mutex
  std::atomic<bool> measuring{false};
  std::atomic<std::int64_t> received{0};
  std::vector<std::unique_ptr<ndi::Receiver>> list;
  for (int i = 0; i < receivers; ++i) {
    ndi::ReceiverConfig rc;
    rc.port = sender.port();
    rc.name = "BENCH (Receiver " + std::to_string(i + 1) + ")";
    rc.decodeVideo = i == 0;
    ndi::Receiver::VideoHandler onVideo;
    if (i == 0) {
      onVideo = [&](const ndi::ReceivedVideo& v) {
        if (!measuring) return;
        ++received;
        std::lock_guard lock(mutex);
        delays_ms.push_back(double(v.decoded_100ns - v.header.timestamp_100ns) / 1e4);
      };
    }
    list.push_back(std::make_unique<ndi::Receiver>(rc, engine::systemClock(), onVideo));
    if (!list.back()->start(&error)) {
      std::fprintf(stderr, "bench_ndi_sender: %s\n", error.c_str());
      std::exit(1);
    }
  }
  while (sender.stats().connections < 2 * receivers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const int samples = 800;  // 48 kHz at 60 fps
  std::vector<float> tone(2 * samples);
  const auto interval = std::chrono::microseconds(16'667);
  const int warmup = 60;
  const int measured = int(seconds * 60);
  const auto feed = [&](int first, int count) {
    const auto start = Clock::now();
    for (int n = first; n < first + count; ++n) {
      std::this_thread::sleep_until(start + interval * (n - first));
      ndi::VideoFrame frame = frames[std::size_t(n) % frames.size()];
      frame.timestamp_100ns = engine::systemClock().realtimeNow_100ns();
      const std::int64_t at = frame.timestamp_100ns;
      sender.sendVideo(std::move(frame));
      for (int i = 0; i < samples; ++i) {
        tone[2 * i] = tone[2 * i + 1] =
            0.25f * float(std::sin(2 * M_PI * 440.0 * double(n * samples + i) / 48000));
      }
      sender.sendAudio({tone.data(), 2, 48000, samples, at});
    }
  };
  feed(0, warmup);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the warm-up is through
  const ThreadCpu before = senderCpu();
  const ndi::SenderStats statsBefore = sender.stats();
  measuring = true;
  feed(warmup, measured);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frames arrive
  const ThreadCpu after = senderCpu();
  const ndi::SenderStats statsAfter = sender.stats();
  measuring = false;
  for (auto& r : list) r->stop();
  sender.stop();

  Phase phase;
  phase.receivers = receivers;
  phase.sent = statsAfter.videoFramesIn - statsBefore.videoFramesIn;
  phase.received = received;
  phase.lost = std::max<std::int64_t>(0, phase.sent - phase.received);
  phase.encodeDropped = statsAfter.encodeQueueDropped - statsBefore.encodeQueueDropped;
  phase.connectionDropped = statsAfter.connectionVideoDropped - statsBefore.connectionVideoDropped;
  std::lock_guard lock(mutex);
  phase.delayMedian_ms = percentile(delays_ms, 0.5);
  phase.delayP95_ms = percentile(delays_ms, 0.95);
  phase.encode_ms =
      (after.encode_ms - before.encode_ms) / double(std::max<std::int64_t>(1, phase.sent));
  phase.connections_ms = (after.connections_ms - before.connections_ms) /
                         double(std::max<std::int64_t>(1, phase.sent));
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int receivers = 4;
  int width = 1920, height = 1080;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--receivers" && i + 1 < argc) {
      receivers = std::atoi(argv[++i]);
    } else if (arg == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) width = 0;
    } else {
      width = 0;
    }
  }
  if (seconds <= 0 || receivers < 1 || width < 16 || height < ndi::kMinHeight) {
    std::fprintf(stderr, "usage: bench_ndi_sender [--seconds S] [--receivers N] [--size WxH]\n");
    return 1;
  }

  // A few different pictures, drawn once, so that feeding costs nothing measurable.
  ndi::TestPattern pattern(width, height);
  std::vector<ndi::VideoFrame> frames;
  for (std::uint32_t n = 0; n < 8; ++n) frames.push_back(pattern.videoFrame(n * 15, 0));

  std::printf(
      "NDI sender alone: %dx%d SpeedHQ 4:2:2 at 60 fps with 48 kHz stereo, %.0f s per "
      "run over loopback, %u CPUs\n",
      width, height, seconds, std::thread::hardware_concurrency());
  std::printf("%-10s %7s %9s %6s %14s %10s %22s %12s\n", "receivers", "sent", "received", "lost",
              "delay median", "delay p95", "sender CPU per frame", "(encode)");
  std::vector<Phase> phases;
  for (const int n : receivers > 1 ? std::vector<int>{1, receivers} : std::vector<int>{1}) {
    const Phase p = run(n, seconds, frames);
    std::printf("%-10d %7lld %9lld %6lld %11.1f ms %7.1f ms %19.2f ms %9.2f ms\n", p.receivers,
                static_cast<long long>(p.sent), static_cast<long long>(p.received),
                static_cast<long long>(p.lost), p.delayMedian_ms, p.delayP95_ms,
                p.encode_ms + p.connections_ms, p.encode_ms);
    if (p.encodeDropped + p.connectionDropped > 0) {
      std::printf(
          "           (dropped in the sender: %lld before encoding, %lld in connection "
          "queues)\n",
          static_cast<long long>(p.encodeDropped), static_cast<long long>(p.connectionDropped));
    }
    std::fflush(stdout);
    phases.push_back(p);
  }
  if (phases.size() == 2) {
    // Encoding happens once whatever the number of receivers; what a receiver adds is the
    // work of its connections.
    const double added =
        (phases[1].connections_ms - phases[0].connections_ms) / double(phases[1].receivers - 1);
    std::printf(
        "CPU added per receiver (its connections' threads): %.3f ms per frame, "
        "%.2f%% of one CPU at 60 fps\n",
        added, added * 60 / 10);
  }
  return 0;
}
