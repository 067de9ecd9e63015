// lumavex-receive: watch an NDI source from a terminal. Connects by host and port, prints a
// line a second (rate, losses, delay, sound level) and saves pictures as PNG. Tests and
// benchmarks use it as the reference receiver.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/worker.h"
#include "engine/ndi/discovery.h"
#include "engine/ndi/handles.h"
#include "engine/ndi/net.h"
#include "engine/ndi/receiver.h"
#include "tools/command_line.h"
#include "tools/png_writer.h"

namespace {

// Printed as it stands by --help; the options and exit statuses it describes are those enforced by
// parseOptions and main.
constexpr char kUsage[] = R"usage(Usage: lumavex-receive [options] SOURCE
  or:  lumavex-receive --list

Watch an NDI source: connect to it, print once a second what arrives, and save
pictures as PNG files.

  SOURCE             the source's name as --list shows it, e.g.
                     "STUDIO ( CORDALIS-Screen-Capture)", or only the part in
                     brackets if that is unique; or the sender's address,
                     HOST[:PORT], e.g. 127.0.0.1:5961 or [::1]:5962 (Lumavex
                     listens on the first free port from 5961 up)
  --list             list the NDI sources on the network and exit

Options:
  --video-only       ask for the picture only
  --audio-only       ask for the sound only
  --low-bandwidth    ask for the smaller picture senders keep for multiviewers
                     and monitors (NDI's lowest bandwidth)
  --save PATTERN     save pictures as PNG. PATTERN may hold one %d, replaced by
                     the picture's number (shot-%04d.png); without one, each
                     saved picture replaces the last
  --every N          save every Nth picture, from the first (default 60: one a
                     second at 60 fps)
  --frames N         stop after N pictures
  --seconds S        stop after S seconds (with --list: browse that long;
                     default 2)
  --no-decode        count and time pictures without decoding them
  --name NAME        how to introduce ourselves to the sender
                     (default "HOSTNAME (Lumavex Receiver)")
  --summary          end with one line of key=value figures, for scripts
  --quiet            no line a second
  -h, --help         show this text

Each line a second shows: frames per second over the last second; pictures
received; pictures missing (gaps in the sender's timestamps); the delay from the
sender's timestamp to the decoded picture, median and 95th percentile of the
last 1024 pictures (meaningful when both clocks agree: on one machine, or
synchronised by NTP); and the sound's peak and RMS level over the last second
in dBFS; and the megabits received in that second.

Exit status: 0 when anything arrived, 1 for a usage error or no connection, 2
when the connection ended early or nothing arrived. Ctrl-C stops cleanly.
)usage";

// Set only by the signal handler and polled by main's loop, which wakes at least every 20 ms;
// being atomic makes the handler's store visible there.
std::atomic<bool> interrupted{false};
void onSignal(int) {
  interrupted = true;
}

// Both video and audio default to true; each --*-only flag clears the other one, and the source is
// given either as sourceName or as host and port.
struct Options {
  bool list = false;
  std::string sourceName;  // to find with mDNS, when given instead of an address
  std::string host;
  std::uint16_t port = 5961;
  bool video = true;
  bool audio = true;
  bool decode = true;
  bool lowBandwidth = false;
  std::string savePattern;
  long every = 60;
  long frames = 0;     // 0: no limit
  double seconds = 0;  // 0: no limit
  std::string name;
  bool summary = false;
  bool quiet = false;
};

bool parseAddress(const std::string& text, Options* options) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    if (text.find(':') != colon) return false;  // a bare IPv6 address needs brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return false;
  options->host = host;
  if (!port.empty()) {
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    // Rejects trailing text, zero and anything above 65535; non-numeric text such as "abc" stops
    // strtol at the first character and fails the trailing-text check.
    if (*end != '\0' || value <= 0 || value > 65535) return false;
    options->port = std::uint16_t(value);
  }
  return true;
}

// PATTERN with its one %d (or %0Nd) replaced by `number`; nullopt when it holds anything
// else after a %.
std::optional<std::string> expandPattern(const std::string& pattern, long number) {
  const std::size_t percent = pattern.find('%');
  if (percent == std::string::npos) return pattern;
  std::size_t at = percent + 1;
  const bool zeros = at < pattern.size() && pattern[at] == '0';
  int width = 0;
  while (at < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[at]))) {
    // The width is capped at 20, so a long run of digits cannot overflow.
    width = std::min(20, width * 10 + (pattern[at++] - '0'));
  }
  // A pattern ending in '%', a conversion other than d such as "%s", or a second '%' (including
  // "%%") gives nullopt.
  if (at >= pattern.size() || pattern[at] != 'd' || pattern.find('%', at) != std::string::npos) {
    return std::nullopt;
  }
  std::string digits = std::to_string(number);
  // Example: "shot-%04d.png" with 7 gives "shot-0007.png", and "%5d" with 42 pads with spaces to "
  // 42"; a number longer than the width is not cut. A pattern without '%' comes back unchanged, so
  // every save goes to the same file.
  if (int(digits.size()) < width)
    digits.insert(0, std::size_t(width) - digits.size(), zeros ? '0' : ' ');
  return pattern.substr(0, percent) + digits + pattern.substr(at + 1);
}

// Help and usage errors exit the process from inside this loop; the checks on combinations run
// only after every argument has been read, so the order of options does not matter.
Options parseOptions(int argc, char** argv) {
  Options o;
  tools::Arguments args("lumavex-receive", argc, argv);
  while (args.next()) {
    const std::string& arg = args.current();
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg == "--video-only") {
      o.audio = false;
    } else if (arg == "--audio-only") {
      o.video = false;
    } else if (arg == "--low-bandwidth") {
      o.lowBandwidth = true;
    } else if (arg == "--save") {
      o.savePattern = args.value();
    } else if (arg == "--every") {
      o.every = args.positiveWhole();
    } else if (arg == "--frames") {
      o.frames = args.positiveWhole();
    } else if (arg == "--seconds") {
      o.seconds = args.positiveNumber();
    } else if (arg == "--no-decode") {
      o.decode = false;
    } else if (arg == "--name") {
      o.name = args.value();
    } else if (arg == "--summary") {
      o.summary = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (!arg.empty() && arg[0] == '-') {
      args.fail("unknown option " + arg);
    } else if (!o.host.empty() || !o.sourceName.empty()) {
      args.fail("one source at a time: \"" + arg + "\" is one too many");
    } else if (arg.find('(') != std::string::npos || arg.find(' ') != std::string::npos) {
      o.sourceName = arg;  // host names have neither brackets nor blanks
    } else if (!parseAddress(arg, &o)) {
      args.fail("\"" + arg + "\" is not HOST[:PORT]");
    }
  }
  // --list skips all source checks; of the other options, only --seconds is used afterwards.
  if (o.list) return o;
  if (o.host.empty() && o.sourceName.empty()) {
    args.fail("which source? Give its name or HOST[:PORT], or --list");
  }
  if (!o.video && !o.audio) args.fail("--video-only and --audio-only exclude each other");
  if (!o.savePattern.empty() && (!o.video || !o.decode)) {
    args.fail("--save needs decoded pictures");
  }
  // The pattern is checked here once, with 0, so that the saver's later expansions cannot fail.
  if (!o.savePattern.empty() && !expandPattern(o.savePattern, 0)) {
    args.fail("--save PATTERN may hold one %d (or %04d and the like) and no other %");
  }
  return o;
}

// Writes pictures on a thread of its own, so that saving never holds up receiving. At most
// two wait; a third replaces the oldest, counted.
class PngSaver {
 public:
  // thread_ is the last member and is started in the constructor body, so every field that run()
  // uses already exists when the thread starts.
  explicit PngSaver(std::string pattern) : pattern_(std::move(pattern)) {
    thread_ = std::thread([this] { run(); });
  }
  // run() returns only when the queue is empty, so destruction blocks until every waiting picture
  // has been written.
  ~PngSaver() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void save(const AVFrame& picture, long number) {
    // The clone adds a reference to the picture's buffers, so the caller's frame can be reused; if
    // the clone fails, the picture is dropped without being counted.
    ndi::AvFramePtr copy(av_frame_clone(&picture));
    if (!copy) return;
    {
      std::lock_guard lock(mutex_);
      // Example: while two pictures wait, a third arrives: the oldest is discarded, skipped_
      // becomes 1, and the queue again holds two.
      if (waiting_.size() >= 2) {
        waiting_.pop_front();
        ++skipped_;
      }
      waiting_.push_back({std::move(copy), number});
    }
    ready_.notify_one();
  }
  // saved_ is atomic, so it is read without the mutex.
  long saved() const { return saved_; }
  long skipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
  }

 private:
  struct Job {
    ndi::AvFramePtr picture;
    long number;
  };
  void run() {
    engine::Worker::nameThisThread("png-saver");
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        // stop_ alone does not end the loop while jobs remain.
        if (waiting_.empty()) return;  // stopping, and everything written
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // Because parseOptions already checked the pattern, the fallback to the raw pattern never
      // applies; encoding and writing happen outside the lock, so save() never waits on them.
      const std::string path = expandPattern(pattern_, job.number).value_or(pattern_);
      std::string error;
      if (tools::writePng(*job.picture, path, &error)) {
        ++saved_;
      } else {
        std::fprintf(stderr, "lumavex-receive: %s\n", error.c_str());
      }
    }
  }

  const std::string pattern_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> waiting_;  // guarded by mutex_
  long skipped_ = 0;         // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
  std::atomic<long> saved_{0};
  std::thread thread_;
};

// Local wall-clock time as HH:MM:SS; eight characters fit in the 16-byte buffer.
std::string clockText() {
  const std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof(text), "%H:%M:%S", std::localtime(&now));
  return text;
}

// Levels at or below -120 dBFS are shown as "silent"; others are shown to one decimal place.
std::string level(double dBFS) {
  if (dBFS <= -120) return "silent";
  char text[16];
  std::snprintf(text, sizeof(text), "%.1f", dBFS);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Any address containing ':' is treated as IPv6 and bracketed, the same form parseAddress accepts:
// ("::1", 5962) gives "[::1]:5962".
std::string endpoint(const ndi::FoundSource& source) {
  const bool v6 = source.address.find(':') != std::string::npos;
  return (v6 ? "[" + source.address + "]" : source.address) + ":" + std::to_string(source.port);
}

// Returns 1 when browsing fails, 2 when nothing was found and 0 otherwise. Seconds are truncated
// to whole milliseconds (2.5 gives 2500), and each source is printed on one line: the quoted name,
// the endpoint, the host, and its TXT entries joined by blanks.
int listSources(double seconds) {
  std::vector<ndi::FoundSource> found;
  std::string error;
  if (!ndi::browseSources(engine::systemClock(), std::chrono::milliseconds(long(seconds * 1000)),
                          &found, &error)) {
    std::fprintf(stderr, "lumavex-receive: %s\n", error.c_str());
    return 1;
  }
  if (found.empty()) {
    std::printf("no NDI sources found\n");
    return 2;
  }
  for (const ndi::FoundSource& source : found) {
    std::string txt;
    for (const std::string& entry : source.txt) txt += (txt.empty() ? "" : " ") + entry;
    std::printf("%-48s %-22s %s  %s\n", ("\"" + source.name + "\"").c_str(),
                endpoint(source).c_str(), source.host.c_str(), txt.c_str());
  }
  return 0;
}

// Finds a source by its whole name, or by the part in brackets, ignoring case.
bool findSource(Options* options) {
  std::vector<ndi::FoundSource> found;
  std::string error;
  // The lookup always browses for 3 seconds, whatever --seconds says.
  if (!ndi::browseSources(engine::systemClock(), std::chrono::seconds(3), &found, &error)) {
    std::fprintf(stderr, "lumavex-receive: %s\n", error.c_str());
    return false;
  }
  const std::string wanted = lower(options->sourceName);
  std::vector<const ndi::FoundSource*> matches;
  for (const ndi::FoundSource& source : found) {
    // A full-name match replaces any bracket matches found earlier and stops the search, so it
    // takes priority over them.
    if (lower(source.name) == wanted) {
      matches = {&source};
      break;
    }
    // The bracket part runs from the first '(' to the last ')': "STUDIO (Cam)" is found by "cam".
    const std::size_t open = source.name.find('(');
    const std::size_t close = source.name.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open &&
        lower(source.name.substr(open + 1, close - open - 1)) == wanted) {
      matches.push_back(&source);
    }
  }
  // Filling host and port lets main connect exactly as if HOST:PORT had been given.
  if (matches.size() == 1) {
    options->host = matches[0]->address;
    options->port = matches[0]->port;
    return true;
  }
  // Both failures list every name that was found, so the user can copy an exact one.
  std::string known;
  for (const ndi::FoundSource& source : found) known += "\n  \"" + source.name + "\"";
  if (matches.empty()) {
    std::fprintf(stderr, "lumavex-receive: no source called \"%s\"%s%s\n",
                 options->sourceName.c_str(),
                 found.empty() ? "; none found" : "; found:", known.c_str());
  } else {
    std::fprintf(stderr,
                 "lumavex-receive: several sources are called \"%s\"; give the whole "
                 "name:%s\n",
                 options->sourceName.c_str(), known.c_str());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  // --list browses for 2 seconds unless --seconds was given.
  if (options.list) return listSources(options.seconds > 0 ? options.seconds : 2.0);
  if (!options.sourceName.empty() && !findSource(&options)) return 1;
  // The handlers are installed after the lookup, so Ctrl-C while browsing still ends the program
  // at once.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  std::unique_ptr<PngSaver> saver;
  if (!options.savePattern.empty()) saver = std::make_unique<PngSaver>(options.savePattern);
  std::atomic<long> pictures{0};
  std::atomic<bool> enough{false};

  ndi::ReceiverConfig config;
  config.host = options.host;
  config.port = options.port;
  config.video = options.video;
  config.audio = options.audio;
  config.decodeVideo = options.decode;
  config.lowBandwidth = options.lowBandwidth;
  config.name = options.name;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  // The callback shares pictures and enough with main's loop only through these atomics and
  // doneMutex.
  ndi::Receiver receiver(config, engine::systemClock(), [&](const ndi::ReceivedVideo& video) {
    // Pictures that arrive after the last one asked for, before the receiver stops, are
    // neither saved nor counted.
    if (enough) return;
    const long number = ++pictures;
    // Saves every Nth numbered picture starting with the first: with --every 60, pictures 1, 61,
    // 121 and so on. Pictures that were not decoded (a null picture) are counted but never saved.
    if (saver && video.picture != nullptr && (number - 1) % options.every == 0) {
      saver->save(*video.picture, number);
    }
    if (options.frames > 0 && number >= options.frames) {
      // enough is set under doneMutex so that main's wait cannot check the predicate, miss the
      // change and then sleep the full 20 ms.
      std::lock_guard lock(doneMutex);
      enough = true;
      doneChanged.notify_one();
    }
  });
  std::string error;
  if (!receiver.start(&error)) {
    std::fprintf(stderr, "lumavex-receive: %s\n", error.c_str());
    return 1;
  }
  const std::string address = options.host + ":" + std::to_string(options.port);
  if (!options.quiet) {
    std::printf("connected to %s%s\n",
                options.sourceName.empty() ? "" : ("\"" + options.sourceName + "\" at ").c_str(),
                address.c_str());
  }

  const auto started = std::chrono::steady_clock::now();
  auto nextLine = started + std::chrono::seconds(1);
  std::int64_t bytesAtLastLine = 0;
  bool ended = false;
  // Each pass waits at most 20 ms and then checks, in order, the connection, the time limit and
  // whether the next line of output is due.
  while (!interrupted && !enough) {
    {
      std::unique_lock lock(doneMutex);
      doneChanged.wait_for(lock, std::chrono::milliseconds(20), [&] { return bool(enough); });
    }
    const auto now = std::chrono::steady_clock::now();
    const ndi::ReceiverStats s = receiver.stats();
    // A lost connection counts as an early end: the exit status is 2 unless the frame limit had
    // already been reached.
    if (!s.connected) {
      ended = true;
      break;
    }
    // The time limit is measured from after the receiver started, not from program start.
    if (options.seconds > 0 && now - started >= std::chrono::duration<double>(options.seconds)) {
      break;
    }
    if (!options.quiet && now >= nextLine) {
      // Advancing by one second, rather than resetting to now, keeps the lines on a steady
      // one-second grid.
      nextLine += std::chrono::seconds(1);
      std::string line = clockText();
      char part[160];
      // Bytes since the previous line, times 8, divided by 10^6: 1,250,000 bytes gives 10.0
      // Mbit/s.
      const double megabits = double(s.bytes - bytesAtLastLine) * 8 / 1e6;
      bytesAtLastLine = s.bytes;
      if (options.video) {
        std::snprintf(part, sizeof(part),
                      "  %5.1f fps  %ld pictures  %ld missing  delay %.1f ms (p95 %.1f)",
                      s.framesPerSecond, long(s.videoFrames), long(s.videoDropped),
                      s.delayMedian_ms, s.delayP95_ms);
        line += part;
      }
      if (options.audio) {
        line += "  sound peak " + level(s.audioPeak_dBFS) + " dBFS, rms " + level(s.audioRms_dBFS);
      }
      std::snprintf(part, sizeof(part), "  %.1f Mbit/s", megabits);
      line += part;
      if (!s.videoFormat.empty()) line += "  [" + s.videoFormat + "]";
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  // The receiver stops before the saver is destroyed, so no callback can call save() on a freed
  // saver; the final statistics are read after the stop.
  receiver.stop();
  const ndi::ReceiverStats s = receiver.stats();
  saver.reset();  // writes what is waiting
  // A recorded error is reported even when the run ended normally.
  if (ended || !s.lastError.empty()) {
    std::fprintf(stderr, "lumavex-receive: %s%s\n", ended ? "connection ended: " : "",
                 s.lastError.c_str());
  }
  if (!options.quiet && !s.senderName.empty()) {
    // Uses our own picture count, which leaves out pictures that arrived after the frame limit was
    // reached.
    std::printf("source \"%s\": %ld pictures, %ld missing, %ld undecodable, %ld sound blocks\n",
                s.senderName.c_str(), pictures.load(), long(s.videoDropped), long(s.decodeErrors),
                long(s.audioBlocks));
  }
  if (options.summary) {
    std::printf(
        "source=\"%s\" video_format=\"%s\" audio_format=\"%s\" frames=%ld decoded=%ld "
        "missing=%ld decode_errors=%ld audio_blocks=%ld delay_median_ms=%.2f "
        "delay_p95_ms=%.2f audio_peak_dbfs=%.1f audio_rms_dbfs=%.1f bytes=%ld\n",
        s.senderName.c_str(), s.videoFormat.c_str(), s.audioFormat.c_str(), pictures.load(),
        long(s.videoDecoded), long(s.videoDropped), long(s.decodeErrors), long(s.audioBlocks),
        s.delayMedian_ms, s.delayP95_ms, s.audioPeak_dBFS, s.audioRms_dBFS, long(s.bytes));
  }
  const bool anything = s.videoFrames > 0 || s.audioBlocks > 0;
  // Status 2 when the connection ended before the frame limit was reached, or when no picture and
  // no sound block arrived; 0 otherwise, including after Ctrl-C or the time limit.
  return (ended && !enough) || !anything ? 2 : 0;
}
