// lumavex-send-pattern: an NDI source of a moving test pattern and a 440 Hz tone, through
// Lumavex's own sender. For trying receivers, the network and the receiver tool without a
// screen to capture.
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/clock.h"
#include "engine/ndi/net.h"
#include "engine/ndi/sender.h"
#include "engine/ndi/test_pattern.h"
#include "tools/command_line.h"

namespace {

constexpr char kUsage[] = R"usage(Usage: lumavex-send-pattern [options]

Publish a moving test pattern and a 440 Hz tone as an NDI source, with the
sender Lumavex uses. Each frame carries its number in a row of blocks at the
top left. It is announced on the network through Avahi, so receivers find it
by name; they can also connect to the address and port it prints.

Options:
  --name NAME        the source name (default "Test Pattern"); receivers see
                     "HOSTNAME (NAME)"
  --size WxH         picture size (default 1920x1080)
  --rate N[/D]       frames per second (default 60)
  --bind ADDRESS     the IPv4 or IPv6 address to listen on (default ::, every
                     interface, IPv6 and IPv4; 127.0.0.1 keeps it on this
                     machine)
  --port PORT        the first port to try (default 5961)
  --no-publish       do not announce the source with mDNS; receivers then need
                     its address
  --seconds S        stop after S seconds (default: until Ctrl-C)
  --quiet            no line a second
  --counters         add a line a second of the sender's counters as
                     key=value, for scripts
  -h, --help         show this text
)usage";

// Set from the signal handler and read once per frame by the send loop, so Ctrl-C or SIGTERM ends
// the loop after the current frame, and the sender is still stopped cleanly.
std::atomic<bool> interrupted{false};
void onSignal(int) {
  interrupted = true;
}

// Reads "A" or "A<separator>B" as positive base-10 numbers, rejecting a missing number, zero,
// negatives and trailing text. With only "A", *b is left as it was: "60" sets *a=60 and keeps the
// caller's *b, while "30000/1001" sets 30000 and 1001.
bool parsePair(const char* text, char separator, long* a, long* b) {
  char* end = nullptr;
  *a = std::strtol(text, &end, 10);
  if (end == text || *a <= 0) return false;
  if (*end == '\0') return true;
  if (*end != separator) return false;
  const char* second = end + 1;
  *b = std::strtol(second, &end, 10);
  return end != second && *end == '\0' && *b > 0;
}

// One line of the figures scripts wait for, in a form they can split on blanks and "=".
void printCounters(const ndi::SenderStats& s) {
  // Every count is cast to long long so that it matches %lld whatever its own width.
  std::printf(
      "counters connections=%d accepted=%lld refused=%lld evicted=%lld bad_input=%lld "
      "silent=%lld stalled=%lld idle=%lld not_understood=%lld input_pauses=%lld "
      "bytes_received=%lld frames_sent=%lld frames_dropped=%lld\n",
      s.connections, (long long)s.connectionsAccepted, (long long)s.connectionsRefused,
      (long long)s.connectionsEvicted, (long long)s.badInputCloses, (long long)s.silentCloses,
      (long long)s.stalledCloses, (long long)s.idleCloses, (long long)s.textsNotUnderstood,
      (long long)s.inputPauses, (long long)s.bytesReceived, (long long)s.videoFramesSent,
      (long long)s.framesDropped);
}

}  // namespace

int main(int argc, char** argv) {
  ndi::SenderConfig config;
  config.sourceName = "Test Pattern";
  config.publish = true;
  // rateD stays 1 when --rate gives only N, which makes "--rate 50" mean 50/1.
  long width = 1920, height = 1080, rateN = 60, rateD = 1;
  double seconds = 0;
  bool quiet = false;
  bool counters = false;
  tools::Arguments args("lumavex-send-pattern", argc, argv);
  while (args.next()) {
    const std::string& arg = args.current();
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--name") {
      config.sourceName = args.value();
    } else if (arg == "--size") {
      const char* text = args.value();
      // Cleared first so that "--size 1920", which has no 'x' and leaves height untouched, fails
      // the height == 0 check rather than keeping 1080.
      height = 0;
      if (!parsePair(text, 'x', &width, &height) || height == 0 || width > 16384 ||
          height > 16384) {
        args.fail(std::string("--size wants WxH, not \"") + text + "\"");
      }
    } else if (arg == "--rate") {
      const char* text = args.value();
      if (!parsePair(text, '/', &rateN, &rateD)) {
        args.fail(std::string("--rate wants N or N/D, not \"") + text + "\"");
      }
    } else if (arg == "--bind") {
      config.bindAddress = args.value();
    } else if (arg == "--port") {
      // Checked against 65535 before narrowing, since the uint16_t cast would otherwise wrap 65536
      // to 0.
      const long port = args.positiveWhole();
      if (port > 65535) args.fail("--port wants a port number");
      config.firstPort = std::uint16_t(port);
    } else if (arg == "--seconds") {
      seconds = args.positiveNumber();
    } else if (arg == "--no-publish") {
      config.publish = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--counters") {
      counters = true;
    } else {
      args.fail("unknown argument " + arg);
    }
  }
  // Checked after all options, so it covers the default height as well as one given by --size.
  if (height < ndi::kMinHeight) args.fail("pictures need at least 33 lines");

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  ndi::Sender sender(config, engine::systemClock());
  std::string error;
  if (!sender.start(&error)) {
    std::fprintf(stderr, "lumavex-send-pattern: %s\n", error.c_str());
    return 1;
  }
  // The port is printed only after start() succeeds, because --port is only the first one to try.
  std::printf("sending \"%s\" on %s:%u\n", sender.identifyName().c_str(),
              sender.listeningOn().c_str(), unsigned(sender.port()));
  std::fflush(stdout);

  ndi::TestPattern pattern{int(width), int(height)};
  constexpr int kSampleRate = 48000, kChannels = 2;
  // One frame lasts D/N seconds; 30000/1001 gives about 0.0333667 s.
  const auto frameDuration = std::chrono::duration<double>(double(rateD) / double(rateN));
  std::vector<float> tone;
  std::int64_t samplesSent = 0;
  const auto start = std::chrono::steady_clock::now();
  auto nextLine = start + std::chrono::seconds(1);
  for (std::uint32_t n = 0; !interrupted; ++n) {
    // Each due time is computed from the start time and n, not added to the previous one, so late
    // wake-ups never build up drift. When the loop falls behind, sleep_until returns at once and
    // frames go out back to back until it catches up.
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 frameDuration * double(n));
    std::this_thread::sleep_until(due);
    // The limit is tested against the scheduled time, not the clock. With --seconds 2 at 60 fps,
    // frames 0 to 119 are sent and the loop breaks at n=120.
    if (seconds > 0 && due - start >= std::chrono::duration<double>(seconds)) break;
    const std::int64_t now_100ns = engine::systemClock().realtimeNow_100ns();

    ndi::VideoFrame frame = pattern.videoFrame(n, now_100ns);
    frame.rateNumerator = int(rateN);
    frame.rateDenominator = int(rateD);
    sender.sendVideo(std::move(frame));

    // The audio sample total is cumulative, so rounding never drifts. At 60 fps each frame gets
    // 800 samples. At 30000/1001 the totals are 1601, 3203 and 4804, so the frames get 1601, 1602
    // and 1601 samples.
    const std::int64_t samplesDue = std::int64_t(double(n + 1) * kSampleRate * rateD / rateN);
    const int count = int(samplesDue - samplesSent);
    tone.resize(std::size_t(count) * kChannels);
    for (int i = 0; i < count; ++i) {
      // The phase comes from the absolute sample index, so the 440 Hz sine continues across frames
      // without clicks. The 0.25 amplitude is written to both interleaved channels.
      const float s =
          0.25f * float(std::sin(2 * M_PI * 440.0 * double(samplesSent + i) / kSampleRate));
      tone[std::size_t(i) * 2] = tone[std::size_t(i) * 2 + 1] = s;
    }
    // The audio carries the same timestamp as the video frame it goes with.
    sender.sendAudio({tone.data(), kChannels, kSampleRate, count, now_100ns});
    samplesSent = samplesDue;

    // nextLine moves one second at a time. After a stall of several seconds, the following frames
    // each print a line until it catches up with the clock.
    if ((!quiet || counters) && std::chrono::steady_clock::now() >= nextLine) {
      nextLine += std::chrono::seconds(1);
      if (!quiet) std::printf("%s\n", sender.state().c_str());
      if (counters) printCounters(sender.stats());
      std::fflush(stdout);
    }
  }
  // Reached after Ctrl-C, SIGTERM or the --seconds limit.
  sender.stop();
  return 0;
}
