#include "engine/ndi/sender.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/core/worker.h"
#include "engine/ndi/audio_format.h"
#include "engine/ndi/discovery.h"
#include "engine/ndi/log.h"
#include "engine/ndi/net.h"
#include "engine/ndi/proxy_picture.h"
#include "engine/ndi/sender_connection.h"
#include "engine/ndi/speedhq.h"

namespace ndi {
namespace {

constexpr int kPortsToTry = 100;
constexpr int kMaxAudioChannels = 64;
constexpr int kMaxAudioSamples = 1 << 16;  // per channel and block

// Which pictures the receivers want now: the whole one, the proxy, or both.
struct VideoWants {
  bool full = false;
  bool proxy = false;
};

}  // namespace

struct Sender::Impl {
  Impl(SenderConfig c, engine::Clock& k)
      : config(std::move(c)), clock(k), accepter(clock), encoder(clock) {}

  void acceptLoop();
  // "HOSTNAME (SOURCE NAME)" as asked for, and as receivers hear it: the same, or the
  // alternative the publisher had to take when another source had the name.
  std::string wantedName() const;
  std::string identifyName() const;
  // Takes a newcomer in, or refuses it; `evicted` gets a connection that gave way to it.
  void admit(UniqueFd socket, std::shared_ptr<SenderConnection>* evicted);
  // Addresses whose connections held a slot without using it (closed for silence or idleness,
  // or made to give way) may not take another's place for config.idleHolderMemory: otherwise
  // idle peers that come straight back would push each other, and a real receiver that has not
  // spoken yet, out for ever. They still get free slots. Accept thread only.
  void heldSlotIdly(const std::string& peer);
  bool mayTakeAPlace(const std::string& peer) const;
  static constexpr std::size_t kIdleHoldersKept = 4096;
  std::map<std::string, std::int64_t> idleHolders;  // host: until, on the clock
  std::vector<std::shared_ptr<SenderConnection>>::iterator giveWay();
  void encodeLoop();
  void reapClosed();
  bool anyWants(bool video) const;
  struct Encoding;
  VideoWants videoWants() const;
  std::shared_ptr<const EncodedVideo> encode(Encoding* e, const VideoFrame& frame, bool unchanged);
  template <typename Push>
  void forEachWanting(bool video, Push push) const;

  const SenderConfig config;
  engine::Clock& clock;
  SenderCounters counters;

  mutable std::mutex nameMutex;
  std::string sourceName;  // guarded by nameMutex
  std::string hostName;    // set once before the threads start

  std::mutex lifecycleMutex;  // serialises start and stop
  bool started = false;       // guarded by lifecycleMutex
  bool stopped = false;       // guarded by lifecycleMutex
  std::string startError;     // guarded by nameMutex, for state()
  std::string listeningOn;    // guarded by nameMutex: the address as the state shows it

  UniqueFd listener;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};
  WakeEvent acceptWake;  // stop, or a connection's thread ended
  engine::Worker accepter;
  engine::Worker encoder;  // woken when a frame is queued
  Publisher publisher;     // thread-safe itself

  mutable std::mutex connectionsMutex;
  std::vector<std::shared_ptr<SenderConnection>> connections;  // guarded by connectionsMutex
  int nextConnectionId = 1;                                    // accept thread only
  Log::Limited refusalLog{std::chrono::seconds(1)};

  std::mutex encodeMutex;
  // Frames waiting for the encoder, at most config.encodeQueueFrames: a full queue drops its
  // oldest frame, counted, so the encoder always works on the newest. Guarded by encodeMutex.
  std::deque<VideoFrame> encodeQueue;
};

bool Sender::Impl::anyWants(bool video) const {
  std::lock_guard lock(connectionsMutex);
  for (const auto& c : connections) {
    if (video ? c->wantsVideo() : c->wantsAudio()) return true;
  }
  return false;
}

template <typename Push>
void Sender::Impl::forEachWanting(bool video, Push push) const {
  std::lock_guard lock(connectionsMutex);
  for (const auto& c : connections) {
    if (video ? c->wantsVideo() : c->wantsAudio()) push(*c);
  }
}

void Sender::Impl::reapClosed() {
  std::vector<std::shared_ptr<SenderConnection>> closed;
  {
    std::lock_guard lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->closed()) {
        closed.push_back(std::move(*it));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : closed) {
    c->stop();  // joins outside the lock; the thread has ended already
    if (c->closedIdle()) heldSlotIdly(c->peer());
  }
}

namespace {

std::string hostOf(const std::string& peer) {
  return peer.substr(0, peer.rfind(':'));
}

}  // namespace

void Sender::Impl::heldSlotIdly(const std::string& peer) {
  const std::int64_t now = clock.now_ns();
  // Bounded: past the limit, expired entries go, then any others, which only lets those
  // addresses push out an idle connection sooner.
  if (idleHolders.size() >= kIdleHoldersKept) {
    for (auto it = idleHolders.begin(); it != idleHolders.end();) {
      it = it->second <= now ? idleHolders.erase(it) : std::next(it);
    }
    while (idleHolders.size() >= kIdleHoldersKept) idleHolders.erase(idleHolders.begin());
  }
  idleHolders[hostOf(peer)] = now + std::chrono::nanoseconds(config.idleHolderMemory).count();
}

bool Sender::Impl::mayTakeAPlace(const std::string& peer) const {
  const auto found = idleHolders.find(hostOf(peer));
  return found == idleHolders.end() || found->second <= clock.now_ns();
}

void Sender::Impl::acceptLoop() {
  while (!stopping) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {acceptWake.fd(), POLLIN, 0}};
    if (clock.pollUntil(fds, 2, engine::Clock::kNever) < 0 && errno != EINTR) {
      log.warn("the listener failed: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) acceptWake.drain();
    if (stopping) break;
    reapClosed();
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd socket(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait rather than spin on a listener that stays readable.
        log.warn("cannot accept a receiver: %s", std::strerror(errno));
        clock.pollUntil(fds + 1, 1, clock.now_ns() + 100'000'000);
      }
      continue;
    }
    const int on = 1;
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::shared_ptr<SenderConnection> evicted;  // stopped once the lock is let go
    admit(std::move(socket), &evicted);
    if (evicted) evicted->stop();
  }
}

// Which connection gives way to a newcomer when every slot is taken: one that wants neither
// pictures nor sound; first one whose receiver never said anything, then one that asked for
// nothing, then one asking for text alone (a tally or metadata client, served while there is
// room); among equals the one idle longest. Connections younger than newcomerGrace are
// spared. None when every connection takes media. Called with connectionsMutex held.
std::vector<std::shared_ptr<SenderConnection>>::iterator Sender::Impl::giveWay() {
  auto best = connections.end();
  const std::int64_t grown =
      clock.now_ns() - std::chrono::nanoseconds(config.newcomerGrace).count();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    const SenderConnection& c = **it;
    if (c.closed() || c.wantsVideo() || c.wantsAudio() || c.opened_ns() > grown) continue;
    if (best == connections.end()) {
      best = it;
      continue;
    }
    const SenderConnection& b = **best;
    const auto rank = [](const SenderConnection& x) {
      return std::tuple(x.spoke(), x.wantsText(), x.idleSince_ns());
    };
    if (rank(c) < rank(b)) best = it;
  }
  return best;
}

void Sender::Impl::admit(UniqueFd socket, std::shared_ptr<SenderConnection>* evicted) {
  std::lock_guard lock(connectionsMutex);
  const std::string peer = peerAddress(socket.get());
  const std::string host = peer.substr(0, peer.rfind(':') + 1);  // with the colon
  const auto fromHost = std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
    return c->peer().compare(0, host.size(), host) == 0;
  });
  bool full = int(connections.size()) >= config.maxConnections;
  if (full && fromHost < config.maxConnectionsPerPeer && mayTakeAPlace(peer)) {
    if (const auto victim = giveWay(); victim != connections.end()) {
      *evicted = std::move(*victim);
      connections.erase(victim);
      heldSlotIdly((*evicted)->peer());
      counters.add(&SenderCounts::connectionsEvicted);
      log.debug("connection from %s gives way to one from %s", (*evicted)->peer().c_str(),
                peer.c_str());
      full = false;
    }
  }
  if (full || fromHost >= config.maxConnectionsPerPeer) {
    counters.add(&SenderCounts::connectionsRefused);
    // A flood would write a line per attempt: one a second, with how many it stands for.
    if (const int held = refusalLog.admit(clock.now_ns()); held >= 0) {
      log.warn("refused %d connection%s, the last from %s: %d open, %ld from that address",
               held + 1, held == 0 ? "" : "s", peer.c_str(), int(connections.size()),
               long(fromHost));
    }
    return;  // closes it
  }
  SenderConnection::Settings settings;
  settings.id = nextConnectionId++;
  settings.identifyName = identifyName();
  settings.limits = config;
  settings.limits.videoQueueFrames = std::max(1, config.videoQueueFrames);
  settings.limits.audioQueueBlocks = std::max(1, config.audioQueueBlocks);
  settings.limits.inputBytesPerSecond = std::max<std::size_t>(1, config.inputBytesPerSecond);
  auto connection = std::make_shared<SenderConnection>(std::move(socket), std::move(settings),
                                                       clock, &counters, &acceptWake);
  log.debug("receiver connected from %s", connection->peer().c_str());
  connection->start();
  connections.push_back(std::move(connection));
  counters.add(&SenderCounts::connectionsAccepted);
}

namespace {

// Whether two pictures have the same size and the same pixels.
bool samePicture(const VideoFrame& a, const VideoFrame& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int p = 0; p < 3; ++p) {
    const std::size_t row = std::size_t(p == 0 ? a.width : (a.width + 1) / 2);
    for (int y = 0; y < a.height; ++y)
      if (std::memcmp(a.planes[p] + std::ptrdiff_t(y) * a.strides[p],
                      b.planes[p] + std::ptrdiff_t(y) * b.strides[p], row) != 0)
        return false;
  }
  return true;
}

}  // namespace

VideoWants Sender::Impl::videoWants() const {
  VideoWants wants;
  forEachWanting(
      true, [&](const SenderConnection& c) { (c.wantsProxy() ? wants.proxy : wants.full) = true; });
  return wants;
}

// One picture, at one size, the way receivers get it: encoded anew, or the last encoding again
// when the picture has not changed.
struct Sender::Impl::Encoding {
  explicit Encoding(bool isProxy) : proxy(isProxy) {}
  const bool proxy;
  SpeedHqEncoder codec;
  ProxyScaler scaler;  // for the proxy only
  std::shared_ptr<const EncodedVideo> last;
  std::string lastError;
};

std::shared_ptr<const EncodedVideo> Sender::Impl::encode(Encoding* e, const VideoFrame& frame,
                                                         bool unchanged) {
  auto encoded = std::make_shared<EncodedVideo>();
  VideoHeader& header = encoded->header;
  if (unchanged && e->last) {
    encoded->packet.reset(av_packet_clone(e->last->packet.get()));
    if (encoded->packet) {
      counters.add(&SenderCounts::videoFramesRepeated);
      header = e->last->header;
    }
  }
  if (!encoded->packet) {
    Picture422 picture;
    picture.width = frame.width;
    picture.height = frame.height;
    for (int i = 0; i < 3; ++i) {
      picture.planes[i] = frame.planes[i];
      picture.strides[i] = frame.strides[i];
    }
    std::string error;
    std::shared_ptr<const void> owner = frame.owner;
    if (e->proxy) owner = e->scaler.scale(Picture422(picture), &picture, &error);
    const int quantiser = e->codec.quantiser();
    if (owner || !e->proxy) encoded->packet = e->codec.encode(picture, std::move(owner), &error);
    if (!encoded->packet) {
      counters.add(&SenderCounts::videoFramesRefused);
      if (error != e->lastError) log.warn("a video frame was not sent: %s", error.c_str());
      e->lastError = error;
      e->last.reset();
      return nullptr;
    }
    counters.add(e->proxy ? &SenderCounts::proxyFramesEncoded : &SenderCounts::videoFramesEncoded);
    if (!e->proxy) counters.setQuantiser(quantiser);
    header.fourcc = kFourccShq2;
    header.width = std::uint32_t(codedWidth(picture.width));
    header.height = std::uint32_t(picture.height);
    // The padded picture is what receivers show, so its own shape keeps pixels square.
    header.aspectRatio = float(header.width) / float(header.height);
    header.frameFormat = FrameFormat::kProgressive;
  }
  header.rateNumerator = std::uint32_t(frame.rateNumerator);
  header.rateDenominator = std::uint32_t(frame.rateDenominator);
  header.timecode_100ns = frame.timestamp_100ns;
  header.timestamp_100ns = frame.timestamp_100ns;
  e->last = std::move(encoded);
  return e->last;
}

void Sender::Impl::encodeLoop() {
  Encoding full(false), proxy(true);
  VideoFrame last;  // the last picture sent, kept by its owner
  for (;;) {
    VideoFrame frame;
    {
      std::unique_lock lock(encodeMutex);
      if (encodeQueue.empty()) {
        lock.unlock();
        if (!encoder.wait()) return;
        continue;
      }
      frame = std::move(encodeQueue.front());
      encodeQueue.pop_front();
    }
    const VideoWants wants = videoWants();
    if (!wants.full && !wants.proxy) {  // the last viewer left while the frame waited
      counters.add(&SenderCounts::videoFramesUnwanted);
      last = {};
      full.last.reset();
      proxy.last.reset();
      continue;
    }
    // A still screen gives the same picture again and again: it goes out with the last
    // encoding under its own timestamp. Only pictures with owners are compared, since without
    // one the caller may have drawn the next picture over the last one's pixels.
    const bool unchanged = frame.owner && last.owner && samePicture(last, frame);
    std::shared_ptr<const EncodedVideo> encoded[2];
    for (Encoding* e : {&full, &proxy}) {
      if (e->proxy ? wants.proxy : wants.full) {
        encoded[e->proxy] = encode(e, frame, unchanged);
      } else {
        e->last.reset();  // nobody watches this size: the next one that does starts afresh
      }
    }
    // A receiver that changed its mind since videoWants() gets the next picture.
    forEachWanting(true, [&](SenderConnection& c) {
      if (const auto& shared = encoded[c.wantsProxy()]) c.pushVideo(shared);
    });
    last = encoded[0] || encoded[1] ? std::move(frame) : VideoFrame{};
  }
}

Sender::Sender(SenderConfig config, engine::Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(config), clock)) {
  impl_->sourceName = impl_->config.sourceName;
  impl_->hostName = impl_->config.hostName.empty() ? hostNameForSources() : impl_->config.hostName;
}

Sender::~Sender() {
  stop();
}

bool Sender::start(std::string* error) {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycleMutex);
  if (d.started) {
    *error = "the NDI sender was started already";
    return false;
  }
  std::uint16_t port = 0;
  std::string listeningOn;
  d.listener =
      listenTcp(d.config.bindAddress, d.config.firstPort, kPortsToTry, &port, &listeningOn, error);
  if (!d.listener) {
    std::lock_guard nameLock(d.nameMutex);
    d.startError = *error;
    return false;
  }
  {
    std::lock_guard nameLock(d.nameMutex);
    d.listeningOn = listeningOn;
  }
  d.port = port;
  d.started = true;
  d.accepter.start(
      "lvx-ndi-accept", [&d] { d.acceptLoop(); },
      [&d] {
        d.stopping = true;
        d.acceptWake.signal();
      });
  d.encoder.start("lvx-ndi-encode", [&d] { d.encodeLoop(); });
  if (d.config.publish) d.publisher.start(d.wantedName(), port);
  log.debug("listening on %s:%u as \"%s\"", listeningOn.c_str(), unsigned(port),
            identifyName().c_str());
  return true;
}

void Sender::stop() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycleMutex);
  if (!d.started || d.stopped) return;
  d.stopped = true;
  d.publisher.stop();  // receivers stop finding us before they stop getting frames
  d.accepter.stop();
  d.encoder.stop();
  {
    std::lock_guard encodeLock(d.encodeMutex);
    d.encodeQueue.clear();
  }
  std::vector<std::shared_ptr<SenderConnection>> connections;
  {
    std::lock_guard connectionsLock(d.connectionsMutex);
    connections.swap(d.connections);
  }
  for (auto& c : connections) c->stop();
  d.listener.reset();
}

void Sender::setSourceName(const std::string& name) {
  {
    std::lock_guard lock(impl_->nameMutex);
    impl_->sourceName = name;
  }
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->config.publish && impl_->started && !impl_->stopped) {
    impl_->publisher.rename(impl_->wantedName());
  }
}

std::string Sender::Impl::wantedName() const {
  std::lock_guard lock(nameMutex);
  return hostName + " (" + sourceName + ")";
}

std::string Sender::Impl::identifyName() const {
  const std::string wanted = wantedName();
  if (!config.publish) return wanted;
  // Another source has the name: receivers that find ours by its alternative must hear the
  // same name from it. A name published before a rename is not ours any more.
  const std::string published = publisher.publishedName();
  return published.rfind(wanted.substr(0, wanted.size() - 1), 0) == 0 ? published : wanted;
}

std::string Sender::identifyName() const {
  return impl_->identifyName();
}

std::uint16_t Sender::port() const {
  return impl_->port;
}

std::string Sender::listeningOn() const {
  std::lock_guard lock(impl_->nameMutex);
  return impl_->listeningOn;
}

void Sender::sendVideo(VideoFrame frame) {
  Impl& d = *impl_;
  d.counters.add(&SenderCounts::videoFramesIn);
  if (frame.width <= 0 || frame.height <= 0 || frame.rateNumerator <= 0 ||
      frame.rateDenominator <= 0 || frame.planes[0] == nullptr || frame.planes[1] == nullptr ||
      frame.planes[2] == nullptr || frame.strides[0] < frame.width ||
      frame.strides[1] < (frame.width + 1) / 2 || frame.strides[2] < (frame.width + 1) / 2) {
    d.counters.add(&SenderCounts::videoFramesRefused);
    return;
  }
  if (!d.anyWants(true)) {
    d.counters.add(&SenderCounts::videoFramesUnwanted);
    return;
  }
  {
    std::lock_guard lock(d.encodeMutex);
    if (d.stopping) return;
    while (int(d.encodeQueue.size()) >= std::max(1, d.config.encodeQueueFrames)) {
      d.encodeQueue.pop_front();
      d.counters.add(&SenderCounts::encodeQueueDropped);
    }
    d.encodeQueue.push_back(std::move(frame));
  }
  d.encoder.wake();
}

void Sender::sendAudio(const AudioBlock& block) {
  Impl& d = *impl_;
  d.counters.add(&SenderCounts::audioBlocksIn);
  if (block.samples == nullptr || block.channels <= 0 || block.channels > kMaxAudioChannels ||
      block.samplesPerChannel <= 0 || block.samplesPerChannel > kMaxAudioSamples ||
      block.sampleRate <= 0) {
    return;
  }
  // Each coding that some receiver needs is made once and shared by its receivers.
  const std::span<const float> samples(
      block.samples, std::size_t(block.channels) * std::size_t(block.samplesPerChannel));
  std::shared_ptr<const EncodedAudio> encoded[2];
  d.forEachWanting(false, [&](SenderConnection& c) {
    const AudioWire wire = c.audioWire();
    std::shared_ptr<const EncodedAudio>& shared = encoded[int(wire.coding)];
    if (!shared) {
      auto made = std::make_shared<EncodedAudio>();
      made->header.fourcc = wire.fourcc;
      made->header.samplesPerChannel = std::uint32_t(block.samplesPerChannel);
      made->header.channels = std::uint32_t(block.channels);
      made->header.sampleRate = std::uint32_t(block.sampleRate);
      made->header.timecode_100ns = block.timestamp_100ns;
      made->header.timestamp_100ns = block.timestamp_100ns;
      encodeAudio(wire.coding, samples, block.channels, &made->payload);
      shared = std::move(made);
    }
    c.pushAudio(shared);
  });
}

SenderStats Sender::stats() const {
  const Impl& d = *impl_;
  SenderStats s;
  {
    std::lock_guard lock(d.connectionsMutex);
    std::set<std::string> receivers;
    // One receiver opens several connections from one address, with one name: a video one
    // reports video figures, an audio one audio figures.
    std::map<std::string, ReceiverReport> reports;
    for (const auto& c : d.connections) {
      if (c->closed()) continue;
      ++s.connections;
      s.videoConnections += c->wantsVideo();
      s.audioConnections += c->wantsAudio();
      const std::string& peer = c->peer();
      const std::string name = c->receiverName();
      const std::string receiver =
          peer.substr(0, peer.rfind(':')) + " " + (name.empty() ? peer : name);
      receivers.insert(receiver);
      if (const auto tally = c->tally()) {
        s.onProgram = s.onProgram || tally->onProgram;
        s.onPreview = s.onPreview || tally->onPreview;
      }
      const auto video = c->videoFeedback();
      const auto audio = c->audioFeedback();
      if (video || audio) {
        ReceiverReport& report = reports[receiver];
        report.receiver = name.empty() ? peer : name;
        if (video) report.video = video;
        if (audio) report.audio = audio;
      }
    }
    s.receivers = int(receivers.size());
    for (auto& [key, report] : reports) s.reports.push_back(std::move(report));
  }
  static_cast<SenderCounts&>(s) = d.counters.snapshot();
  s.framesDropped = s.encodeQueueDropped + s.connectionVideoDropped;
  return s;
}

namespace {

// "; NAME: video every 16.6 ms (2.1 to 40.8), audio latency 37.0, underruns 18.6" per receiver.
std::string reportsText(const std::vector<ReceiverReport>& reports) {
  std::string text;
  char line[256];
  for (const ReceiverReport& r : reports) {
    text += "; " + Log::printable(r.receiver, 80) + ":";
    if (r.video) {
      std::snprintf(line, sizeof line, " video every %.1f ms (%.1f to %.1f)",
                    r.video->averageInterval_ms, r.video->minInterval_ms, r.video->maxInterval_ms);
      text += line;
    }
    if (r.audio) {
      std::snprintf(line, sizeof line, "%s audio latency %.1f, underruns %.1f, overruns %.1f",
                    r.video ? "," : "", r.audio->latency, r.audio->underrun, r.audio->overrun);
      text += line;
    }
  }
  return text;
}

// What the receivers' tally lights say: "; on program and preview", or nothing when off.
std::string tallyText(const SenderStats& s) {
  if (!s.onProgram && !s.onPreview) return "";
  return std::string("; on ") + (s.onProgram && s.onPreview ? "program and preview"
                                 : s.onProgram              ? "program"
                                                            : "preview");
}

}  // namespace

std::string Sender::state() const {
  const Impl& d = *impl_;
  {
    std::lock_guard lock(d.nameMutex);
    if (!d.startError.empty()) return "not listening: " + d.startError;
  }
  if (d.port == 0) return "not started";
  if (d.stopping) return "stopped";
  const SenderStats s = stats();
  const auto plural = [](std::int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
  };
  return "listening on " + listeningOn() + ":" + std::to_string(d.port) + " as \"" +
         identifyName() + "\"; " + plural(s.receivers, "receiver") + ", " +
         plural(s.connections, "connection") + "; " + plural(s.videoFramesSent, "frame") + " sent" +
         (s.videoQuantiser > 0 ? " at quantiser " + std::to_string(s.videoQuantiser) : "") + ", " +
         std::to_string(s.framesDropped) + " dropped, " + std::to_string(s.badInputCloses) +
         " closed for bad input, " +
         std::to_string(s.silentCloses + s.stalledCloses + s.idleCloses) +
         " for silence or stalling, " + std::to_string(s.connectionsEvicted) + " to make room, " +
         std::to_string(s.connectionsRefused) + " refused, " +
         plural(s.textsNotUnderstood, "message") + " not understood" + tallyText(s) +
         reportsText(s.reports) + (d.config.publish ? "; " + d.publisher.state() : "");
}

}  // namespace ndi
