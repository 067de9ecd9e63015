/*
 * Receives from an NDI sender over one TCP connection per stream asked for, one for video and one
 * for audio. start connects each link, sends the handshake text messages, and only then starts one
 * worker thread per link. Each thread reads framed messages, decodes video and audio, and updates
 * counters under the shared mutex before calling the caller's handler outside it. stats()
 * snapshots those counters and computes the one-second and recent-frame figures from them.
 * Stopping any worker sets the shared stopping flag and signals the shared eventfd, which ends
 * every link's loop.
 */
#include "engine/ndi/receiver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/core/clock.h"
#include "engine/core/worker.h"
#include "engine/ndi/audio_format.h"
#include "engine/ndi/control.h"
#include "engine/ndi/log.h"
#include "engine/ndi/net.h"
#include "engine/ndi/speedhq.h"

namespace ndi {
namespace {

// How much room each recv asks of the message reader.
constexpr std::size_t kReadChunkBytes = 256 * 1024;
// How many recent video frames the delay percentiles are drawn from.
constexpr std::size_t kDelaySamples = 1024;
constexpr std::int64_t kWindow_100ns = 10'000'000;  // one second
// Headers with a width or height above this are rejected as nonsense before any decoding.
constexpr std::uint32_t kMaxDimension = 16384;
constexpr std::uint32_t kQualityTimestamp = 1;  // echoed by senders in their video headers

// Writes all of `bytes` to a non-blocking socket. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
bool sendAll(engine::Clock& clock, int socket, const std::vector<std::uint8_t>& bytes,
             std::string* error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent =
        send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done += std::size_t(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = std::string("cannot send the handshake: ") + std::strerror(errno);
      return false;
    }
    pollfd p{socket, POLLOUT, 0};
    // The three-second deadline restarts on each wait, so a slow but steady reader never times
    // out.
    if (clock.pollUntil(&p, 1, clock.now_ns() + 3'000'000'000) != 1) {
      *error = "the sender does not read the handshake";
      return false;
    }
  }
  return true;
}

// Zero or negative levels map to -200 dB as a floor instead of log10's minus infinity. A level of
// 0.5 gives about -6 dB, and 1.0 gives 0.
double toDb(double level) {
  return level > 0 ? 20 * std::log10(level) : -200;
}

// Takes `values` by copy because nth_element reorders it. The index is rounded: with 10 values,
// p=0.95 picks index lround(8.55)=9, the largest, and p=0.5 picks index lround(4.5)=5.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto at = std::size_t(std::lround(p * double(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
  return values[at];
}

}  // namespace

struct Receiver::Impl {
  // One TCP connection to the sender and the thread that reads it; `video` says which stream the
  // handshake enabled on it.
  struct Link {
    explicit Link(engine::Clock& clock) : worker(clock) {}
    bool video = false;
    UniqueFd socket;
    engine::Worker worker;
  };
  // One audio block's figures, kept apart so a second's peak and RMS can be combined over any set
  // of blocks.
  struct AudioLevel {
    std::int64_t at_100ns;
    double peak;
    double sumSquares;
    std::int64_t count;
  };

  Impl(ReceiverConfig c, engine::Clock& k, VideoHandler v, AudioHandler a)
      : config(std::move(c)), clock(k), onVideo(std::move(v)), onAudio(std::move(a)) {}

  void run(Link* link);
  void handleText(std::string_view xml);
  void handleVideo(const MessageReader::View& view, SpeedHqDecoder* decoder,
                   std::optional<std::int64_t>* previous);
  void handleAudio(const MessageReader::View& view, std::vector<float>* samples);
  void fail(const std::string& why);

  const ReceiverConfig config;
  engine::Clock& clock;
  const VideoHandler onVideo;
  const AudioHandler onAudio;
  std::vector<std::unique_ptr<Link>> links;  // set up by start, read-only while threads run
  // Shared by all links, so one signal wakes every reading thread.
  WakeEvent stopEvent;
  std::atomic<bool> stopping{false};
  // Set to the link count before the threads start and decremented as each run ends; stats()
  // reports disconnected as soon as any link has ended.
  std::atomic<int> linksOpen{0};
  bool started = false;

  mutable std::mutex mutex;
  ReceiverStats counts;                 // guarded by mutex (the measured fields are not used)
  std::deque<std::int64_t> frameTimes;  // guarded by mutex: receive times, last second
  std::deque<double> delays_ms;         // guarded by mutex: last kDelaySamples frames
  std::deque<AudioLevel> audioLevels;   // guarded by mutex: blocks of the last second
};

// Keeps only the latest reason; earlier errors are overwritten.
void Receiver::Impl::fail(const std::string& why) {
  std::lock_guard lock(mutex);
  counts.lastError = why;
}

// Only the name attribute of ndi_identify is taken, as the sender's name; every other element is
// ignored.
void Receiver::Impl::handleText(std::string_view xml) {
  std::vector<XmlElement> elements;
  std::string error;
  if (!parseXml(xml, XmlLimits{}, &elements, &error)) return;  // a sender's business
  for (const XmlElement& element : elements) {
    if (element.name != "ndi_identify") continue;
    if (const std::string* name = element.attribute("name")) {
      std::lock_guard lock(mutex);
      counts.senderName = *name;
    }
  }
}

void Receiver::Impl::handleVideo(const MessageReader::View& view, SpeedHqDecoder* decoder,
                                 std::optional<std::int64_t>* previous) {
  // Taken before decoding, so the receive time excludes decode time.
  const std::int64_t received = clock.realtimeNow_100ns();
  const std::optional<VideoHeader> header = readVideoHeader(view.header);
  if (!header || header->width == 0 || header->height == 0 || header->width > kMaxDimension ||
      header->height > kMaxDimension) {
    std::lock_guard lock(mutex);
    ++counts.decodeErrors;
    counts.lastError = "a video header that makes no sense";
    return;
  }
  // Frames the sender's clock says should have come in between.
  std::int64_t missing = 0;
  // With 30000/1001 fps the interval is about 333667 units of 100 ns. A timestamp step of 1001000
  // gives 3 steps, so 2 frames are counted missing. The first frame and frames without a rate
  // count none.
  if (*previous && header->rateNumerator > 0 && header->rateDenominator > 0) {
    const double interval_100ns =
        1e7 * double(header->rateDenominator) / double(header->rateNumerator);
    const double steps = double(header->timestamp_100ns - **previous) / interval_100ns;
    missing = std::max<std::int64_t>(0, std::llround(steps) - 1);
  }
  *previous = header->timestamp_100ns;

  const AVFrame* picture = nullptr;
  std::string error;
  // With decoding off, picture stays null and the frame is still counted, timed and handed to
  // onVideo.
  if (config.decodeVideo) {
    picture = decoder->decode(header->fourcc, int(header->width), int(header->height), view.payload,
                              &error);
  }
  const std::int64_t decoded = clock.realtimeNow_100ns();
  {
    std::lock_guard lock(mutex);
    ++counts.videoFrames;
    counts.videoDropped += missing;
    // Counts the whole message: prefix, header and payload.
    counts.bytes += std::int64_t(kPrefixBytes + view.header.size() + view.payload.size());
    const double rate =
        header->rateDenominator > 0 ? double(header->rateNumerator) / header->rateDenominator : 0;
    char format[96];
    std::snprintf(format, sizeof(format), "%ux%u %s at %.4g fps", header->width, header->height,
                  fourccText(header->fourcc).c_str(), rate);
    counts.videoFormat = format;
    frameTimes.push_back(received);
    // Trimmed only when a frame arrives, which is why stats() filters the window again.
    while (!frameTimes.empty() && frameTimes.front() <= received - kWindow_100ns) {
      frameTimes.pop_front();
    }
    // A failed decode is counted and returns here, so it adds no delay sample and never reaches
    // onVideo.
    if (config.decodeVideo && picture == nullptr) {
      ++counts.decodeErrors;
      counts.lastError = error;
      return;
    }
    if (picture != nullptr) ++counts.videoDecoded;
    // The sender's timestamp and our realtime clock are both in units of 100 ns, so dividing by
    // 1e4 gives milliseconds. The result is only meaningful when the two clocks agree.
    delays_ms.push_back(double(decoded - header->timestamp_100ns) / 1e4);
    if (delays_ms.size() > kDelaySamples) delays_ms.pop_front();
  }
  if (onVideo) onVideo({*header, picture, view.payload.size(), received, decoded});
}

void Receiver::Impl::handleAudio(const MessageReader::View& view, std::vector<float>* samples) {
  const std::int64_t received = clock.realtimeNow_100ns();
  const std::optional<AudioHeader> header = readAudioHeader(view.header);
  std::string error;
  // Short-circuits: decodeAudio runs only for a header with 1 to 64 channels and at most 2^20
  // samples per channel.
  const bool decoded = header && header->channels > 0 && header->channels <= 64 &&
                       header->samplesPerChannel <= (1u << 20) &&
                       decodeAudio(header->fourcc, view.payload, int(header->channels),
                                   int(header->samplesPerChannel), samples, &error);
  // An undecoded block contributes a zero level and no samples. `samples` is reused across calls
  // on this thread.
  if (!decoded) samples->clear();
  AudioLevel level{received, 0, 0, 0};
  for (const float s : *samples) {
    level.peak = std::max(level.peak, double(std::fabs(s)));
    level.sumSquares += double(s) * s;
  }
  level.count = std::int64_t(samples->size());
  {
    std::lock_guard lock(mutex);
    ++counts.audioBlocks;
    counts.bytes += std::int64_t(kPrefixBytes + view.header.size() + view.payload.size());
    // A block whose header cannot be read counts toward blocks and bytes only: no format, level or
    // handler call.
    if (!header) return;
    counts.audioFormat = std::to_string(header->channels) + " channels at " +
                         std::to_string(header->sampleRate) + " Hz, " + fourccText(header->fourcc);
    if (!decoded) {
      ++counts.audioUndecoded;
      counts.lastError = error;
    }
    audioLevels.push_back(level);
    while (!audioLevels.empty() && audioLevels.front().at_100ns <= received - kWindow_100ns) {
      audioLevels.pop_front();
    }
  }
  // The handler is called outside the mutex, with samples that are only valid until the next block
  // on this thread.
  if (header && onAudio) onAudio({*header, *samples, received});
}

void Receiver::Impl::run(Link* link) {
  MessageReader reader({config.maxMessageBytes, 1 << 16, 0x7});
  SpeedHqDecoder decoder;
  std::optional<std::int64_t> previousTimestamp;
  std::vector<float> samples;
  std::string why;
  // Runs on the link's worker thread until the stop flag is set or the connection fails; `why`
  // carries the reason out of the loop.
  while (!stopping) {
    pollfd fds[2] = {{link->socket.get(), POLLIN, 0}, {stopEvent.fd(), POLLIN, 0}};
    // Waits with no deadline; only data on the socket or the stop event ends the wait, and EINTR
    // just loops again.
    if (clock.pollUntil(fds, 2, engine::Clock::kNever) < 0 && errno != EINTR) {
      why = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (stopping) break;
    // The wakeup was the stop event or a spurious one, so there is nothing to read.
    if (fds[0].revents == 0) continue;
    std::span<std::uint8_t> room = reader.prepare(kReadChunkBytes);
    const ssize_t got = recv(link->socket.get(), room.data(), room.size(), MSG_DONTWAIT);
    // A recv of zero bytes means the peer shut down its side.
    if (got == 0) {
      why = "the sender closed the connection";
      break;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      why = std::string("read failed: ") + std::strerror(errno);
      break;
    }
    reader.commit(std::size_t(got));
    MessageReader::View view;
    MessageReader::Status status;
    // Handles every complete message now buffered before reading again. Message types other than
    // the three handled are skipped.
    while ((status = reader.next(&view, &why)) == MessageReader::Status::kMessage) {
      switch (MessageType(view.prefix.type)) {
        case MessageType::kText:
          if (const auto xml = textPayload(view.payload)) handleText(*xml);
          break;
        case MessageType::kVideo:
          handleVideo(view, &decoder, &previousTimestamp);
          break;
        case MessageType::kAudio:
          handleAudio(view, &samples);
          break;
      }
    }
    // The reader has already written its reason into `why`.
    if (status == MessageReader::Status::kError) break;
  }
  // A stop the caller asked for is not an error, so it is neither logged nor stored as lastError.
  if (!stopping) {
    log.debug("%s connection ends: %s", link->video ? "video" : "audio", why.c_str());
    fail(why);
  }
  --linksOpen;
}

Receiver::Receiver(ReceiverConfig config, engine::Clock& clock, VideoHandler onVideo,
                   AudioHandler onAudio)
    : impl_(std::make_unique<Impl>(std::move(config), clock, std::move(onVideo),
                                   std::move(onAudio))) {}

Receiver::~Receiver() {
  stop();
}

bool Receiver::start(std::string* error) {
  Impl& d = *impl_;
  if (d.started) {
    *error = "the receiver was started already";
    return false;
  }
  // Without a configured name, this machine's source-style name is used, e.g. "HOST (Lumavex
  // Receiver)".
  const std::string name =
      d.config.name.empty() ? hostNameForSources() + " (Lumavex Receiver)" : d.config.name;
  // Video is connected and handshaken before audio. A failure on either returns false before any
  // thread starts, and `started` stays false.
  for (const bool video : {true, false}) {
    if (video ? !d.config.video : !d.config.audio) continue;
    auto link = std::make_unique<Impl::Link>(d.clock);
    link->video = video;
    link->socket =
        connectTcp(d.clock, d.config.host, d.config.port, d.config.connectTimeout, error);
    if (!link->socket) return false;
    // What the official monitor says, offering only the versions we read.
    std::vector<std::string> texts = {
        R"(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="5.6.0.0" )"
        R"(platform="LINUX64"/>)",
        "<ndi_identify name=\"" + escapeXml(name) + "\"/>"};
    // Asks for the proxy picture when lowBandwidth is set. The quality timestamp is sent so
    // senders echo it back in their video headers.
    if (video) {
      texts.push_back(std::string("<ndi_video quality=\"") +
                      (d.config.lowBandwidth ? "low" : "high") + "\" quality_timestamp=\"" +
                      std::to_string(kQualityTimestamp) + "\"/>");
    }
    // The video link carries video and text and the audio link carries audio alone, so each thread
    // only ever sees its own stream's messages.
    texts.push_back(video ? R"(<ndi_enabled_streams video="true" audio="false" text="true"/>)"
                          : R"(<ndi_enabled_streams video="false" audio="true" text="false"/>)");
    for (const std::string& text : texts) {
      if (!sendAll(d.clock, link->socket.get(), buildTextMessage(text), error)) return false;
    }
    d.links.push_back(std::move(link));
  }
  if (d.links.empty()) {
    *error = "neither video nor audio asked for";
    return false;
  }
  d.started = true;
  d.linksOpen = int(d.links.size());
  for (auto& link : d.links) {
    Impl::Link* raw = link.get();
    // The stop callback is shared in effect: stopping any one worker sets the flag and signals the
    // event that every link polls.
    raw->worker.start(
        raw->video ? "lvx-ndi-rx-vid" : "lvx-ndi-rx-aud", [&d, raw] { d.run(raw); },
        [&d] {
          d.stopping = true;
          d.stopEvent.signal();
        });
  }
  return true;
}

void Receiver::stop() {
  Impl& d = *impl_;
  // Joins every thread before the sockets close, so no run() reads a closed descriptor. With no
  // links it does nothing, and calling it again is harmless.
  for (auto& link : d.links) link->worker.stop();
  d.links.clear();  // closes the sockets
}

ReceiverStats Receiver::stats() const {
  const Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  ReceiverStats s = d.counts;
  // True only while every link's thread is still running.
  s.connected = d.started && !d.stopping && d.linksOpen == int(d.links.size());
  const std::int64_t now = d.clock.realtimeNow_100ns();
  // Recounts within the last second as of now, so a stream that has stopped reads zero even though
  // frameTimes was last trimmed on arrival.
  s.framesPerSecond =
      double(std::count_if(d.frameTimes.begin(), d.frameTimes.end(),
                           [&](std::int64_t t) { return t > now - kWindow_100ns; }));
  const std::vector<double> delays(d.delays_ms.begin(), d.delays_ms.end());
  s.delayMedian_ms = percentile(delays, 0.5);
  s.delayP95_ms = percentile(delays, 0.95);
  double peak = 0, sumSquares = 0;
  std::int64_t count = 0;
  // Blocks older than a second are skipped. RMS is taken over all their samples together, so a
  // full-scale sine gives about -3 dBFS, and no samples gives -200.
  for (const Impl::AudioLevel& level : d.audioLevels) {
    if (level.at_100ns <= now - kWindow_100ns) continue;
    peak = std::max(peak, level.peak);
    sumSquares += level.sumSquares;
    count += level.count;
  }
  s.audioPeak_dBFS = toDb(peak);
  s.audioRms_dBFS = count > 0 ? toDb(std::sqrt(sumSquares / double(count))) : -200;
  return s;
}

}  // namespace ndi
