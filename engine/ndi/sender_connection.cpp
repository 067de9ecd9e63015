/*
 * Runs one receiver's connection on a thread of its own. The sender's threads push shared, already
 * encoded video frames and audio blocks into a bounded queue, and the thread's poll loop sends
 * them to the socket. Before any media, it sends our handshake texts. takeNext() builds each
 * message's prefix and scrambled header for this connection, and writeOutput() sends that head and
 * the shared payload, resuming partial writes. Incoming bytes are read under a byte budget into
 * input_, which updates control_. onControlChanged() then publishes what the receiver asked for,
 * partly in atomics and partly under mutex_. start() launches the thread and stop(), also called
 * by the destructor, joins it. When the loop ends, the thread empties the queue, shuts the socket,
 * sets closed_ and signals the owner's event.
 */
#include "engine/ndi/sender_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/ndi/log.h"

namespace ndi {
namespace {

// Largest single recv; reads limited by the input budget are smaller.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// A limit as the clock counts it.
std::int64_t ns(std::chrono::nanoseconds d) {
  // Turns a duration limit into the clock's nanosecond count, so it can be added to the *_ns
  // times.
  return d.count();
}

// What we say we speak. The official sender answers with these versions whatever the
// receiver offers; "sdk" is the version whose behaviour this sender follows.
constexpr char kVersionXml[] =
    R"(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="5.6.0.0" platform="LINUX64"/>)";

// Prefix and scrambled header of a video or audio message, for this connection.
std::vector<std::uint8_t> mediaHead(MessageType type, std::uint16_t version,
                                    std::vector<std::uint8_t> header, std::size_t payloadBytes) {
  // The prefix carries the header and payload lengths and is built before scrambling, because
  // scrambleMessage takes it as input. Only prefix and header are returned; the payload is sent
  // separately from its shared buffer, so it is never copied per connection.
  const MessagePrefix prefix{version, std::uint16_t(type), std::uint32_t(header.size()),
                             std::uint32_t(payloadBytes)};
  scrambleMessage(prefix, header);
  std::vector<std::uint8_t> head(kPrefixBytes);
  writePrefix(prefix, head.data());
  head.insert(head.end(), header.begin(), header.end());
  return head;
}

}  // namespace

// idleSince_ns_ starts at the opening time, so a receiver that never asks for media counts as idle
// from the start.
SenderConnection::SenderConnection(UniqueFd socket, Settings settings, engine::Clock& clock,
                                   SenderCounters* counters, WakeEvent* closed)
    : socket_(std::move(socket)),
      settings_(std::move(settings)),
      peer_(peerAddress(socket_.get())),
      clock_(clock),
      openedAt_ns_(clock.now_ns()),
      counters_(counters),
      closedEvent_(closed),
      worker_(clock),
      idleSince_ns_(openedAt_ns_) {}

SenderConnection::~SenderConnection() {
  // Joins the thread before any member it uses is destroyed.
  stop();
}

void SenderConnection::start() {
  // The second function is the stop request: it sets stopping_ and signals wake_, so a thread
  // blocked in poll returns at once and sees the flag.
  worker_.start(
      "lvx-ndi-conn-" + std::to_string(settings_.id), [this] { run(); },
      [this] {
        stopping_ = true;
        wake_.signal();
      });
}

void SenderConnection::stop() {
  worker_.stop();
}

std::string SenderConnection::receiverName() const {
  // This getter and the three after it copy under mutex_, because onControlChanged() writes these
  // fields on the connection's thread while other threads read them.
  std::lock_guard lock(mutex_);
  return receiverName_;
}

std::optional<Tally> SenderConnection::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

std::optional<VideoFeedback> SenderConnection::videoFeedback() const {
  std::lock_guard lock(mutex_);
  return videoFeedback_;
}

std::optional<AudioFeedback> SenderConnection::audioFeedback() const {
  std::lock_guard lock(mutex_);
  return audioFeedback_;
}

void SenderConnection::push(Queued item) {
  if (closed_) return;
  const bool video = item.video != nullptr;
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    wasEmpty = queue_.empty();
    int& queued = video ? queuedVideo_ : queuedAudio_;
    // Only the arriving kind is limited, and the other kind is never dropped for it. For example,
    // with videoQueueFrames at 3 and three frames waiting, a fourth frame erases the oldest video
    // entry and is counted as connectionVideoDropped. The video count stays at 3.
    if (queued >= (video ? settings_.limits.videoQueueFrames : settings_.limits.audioQueueBlocks)) {
      // The queue is in arrival order, so the first match from the front is the oldest entry of
      // this kind.
      const auto oldest = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) {
        return (q.video != nullptr) == video;
      });
      queue_.erase(oldest);
      --queued;
      counters_->add(video ? &SenderCounts::connectionVideoDropped
                           : &SenderCounts::audioBlocksDropped);
    }
    queue_.push_back(std::move(item));
    ++queued;
  }
  // The thread empties the whole queue each time it runs, or keeps polling for the socket
  // while anything is left; only a queue that was empty may find it asleep. Waking a thread is
  // the costly part of a push on a busy machine.
  if (wasEmpty) wake_.signal();
}

void SenderConnection::pushVideo(std::shared_ptr<const EncodedVideo> video) {
  push({std::move(video), nullptr});
}

void SenderConnection::pushAudio(std::shared_ptr<const EncodedAudio> audio) {
  push({nullptr, std::move(audio)});
}

// Runs at most once, whichever of onControlChanged() or enableStreams() gets here first.
// takeNext() sends texts_ before any media, so these three messages lead the stream.
void SenderConnection::queueHello() {
  if (helloSent_) return;
  helloSent_ = true;
  texts_.push_back(buildTextMessage(kVersionXml));
  texts_.push_back(
      buildTextMessage("<ndi_identify name=\"" + escapeXml(settings_.identifyName) + "\"/>"));
  texts_.push_back(buildTextMessage(R"(<ndi_failover name="" ip=""/>)"));
}

void SenderConnection::enableStreams(const EnabledStreams& streams) {
  streamsKnown_ = true;
  // Our handshake goes first, so that no media can overtake it.
  queueHello();
  // The audio version is stored before wantsAudio_ can turn true, so a sender thread that sees
  // wantsAudio() also gets the right audioWire().
  audioVersion_ = control_.audioVersion;
  const std::int64_t now = clock_.now_ns();
  // idleSince is moved only when the receiver goes from wanting some media to wanting none.
  // Repeated requests for nothing keep the earlier time.
  if ((wantsVideo_ || wantsAudio_) && !streams.video && !streams.audio) idleSince_ns_ = now;
  const bool nothing = !streams.video && !streams.audio && !streams.text;
  // Text counts here too. Any stream clears the timer, while a request for nothing starts it only
  // if it isn't already running, so repeats can't postpone the askedNothingTimeout close.
  if (!nothing) {
    askedNothingSince_ns_.reset();
  } else if (!askedNothingSince_ns_) {
    askedNothingSince_ns_ = now;
  }
  wantsText_ = streams.text;
  wantsVideo_ = streams.video;
  wantsAudio_ = streams.audio;
  log.debug("connection %d from %s wants%s%s%s", settings_.id, peer_.c_str(),
            streams.video ? " video" : "", streams.audio ? " audio as " : "",
            streams.audio ? fourccText(audioWire().fourcc).c_str() : "");
}

void SenderConnection::onControlChanged() {
  spoke_ = control_.messages > 0;
  if (control_.versionSeen) queueHello();
  wantsProxy_ = control_.quality == "low";
  if (control_.streams) enableStreams(*control_.streams);
  // control_'s count is a running total, so only its growth since the last call is added. For
  // example, totals of 5 and then 7 add 2.
  counters_->add(&SenderCounts::textsNotUnderstood,
                 control_.textsNotUnderstood - textsNotUnderstoodCounted_);
  textsNotUnderstoodCounted_ = control_.textsNotUnderstood;
  // Only the fields that other threads read through the getters need the lock.
  std::lock_guard lock(mutex_);
  receiverName_ = control_.name;
  tally_ = control_.tally;
  videoFeedback_ = control_.videoFeedback;
  audioFeedback_ = control_.audioFeedback;
}

// This is a token bucket. Elapsed seconds times inputBytesPerSecond are added, capped at
// inputBurstBytes. A read that hangs up can leave the budget negative. For example, a budget of
// -1000 at 1,000,000 bytes/s after 10 ms becomes 9000, and reading is allowed again.
bool SenderConnection::inputAllowed(std::int64_t now_ns) {
  const double seconds = double(now_ns - budgetTime_ns_) / 1e9;
  budgetTime_ns_ = now_ns;
  inputBudget_ = std::min(double(settings_.limits.inputBurstBytes),
                          inputBudget_ + seconds * double(settings_.limits.inputBytesPerSecond));
  return inputBudget_ > 0;
}

bool SenderConnection::readInput(bool hangingUp, std::string* why) {
  // At most 16 reads per call, so a fast sender of input cannot keep the loop from writing and
  // checking timeouts.
  for (int reads = 0; reads < 16; ++reads) {
    // A peer that hung up is read to its end whatever its budget, to see the end.
    if (!inputAllowed(clock_.now_ns()) && !hangingUp) {
      counters_->add(&SenderCounts::inputPauses);
      return true;
    }
    // The +1 keeps a fractional budget from asking for zero bytes. A budget of 300.7 reads at most
    // 301 bytes.
    const auto chunk = hangingUp
                           ? kReadChunkBytes
                           : std::min<std::size_t>(kReadChunkBytes, std::size_t(inputBudget_) + 1);
    std::span<std::uint8_t> room = input_.prepare(chunk);
    const ssize_t got = recv(socket_.get(), room.data(), room.size(), MSG_DONTWAIT);
    // A return of 0 is the peer's orderly close.
    if (got == 0) {
      *why = "closed by the receiver";
      return false;
    }
    if (got < 0) {
      // The socket is drained for now; the connection stays open.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      *why = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    input_.commit(std::size_t(got));
    inputBudget_ -= double(got);
    counters_->add(&SenderCounts::bytesReceived, got);
    std::string error, ignored;
    // Parses every complete message buffered so far into control_. A false return means the
    // framing cannot be followed, and the connection is closed. Bytes skipped along the way come
    // back in ignored, only to be logged.
    const bool framed = input_.process(&control_, &error, &ignored);
    if (!ignored.empty()) {
      log.debug("connection %d from %s: skipped %s", settings_.id, peer_.c_str(),
                Log::printable(ignored).c_str());
    }
    if (!framed) {
      counters_->add(&SenderCounts::badInputCloses);
      *why = "bad input: " + error;
      // The shared closeLog limits these warnings to one a second across connections. A negative
      // result suppresses this line, and a positive one is the number of lines held back before
      // it.
      if (const int held = counters_->closeLog.admit(clock_.now_ns()); held >= 0) {
        log.warn("closing connection %d from %s: %s%s", settings_.id, peer_.c_str(),
                 Log::printable(error).c_str(),
                 held > 0 ? (" (" + std::to_string(held) + " more held back)").c_str() : "");
      }
      return false;
    }
    // Runs after every successful read, so a hello or stream choice takes effect before the next
    // write.
    onControlChanged();
  }
  return true;
}

bool SenderConnection::takeNext() {
  if (!texts_.empty()) {
    // A text is a complete message in head, with no payload.
    writing_.emplace();
    writing_->head = std::move(texts_.front());
    texts_.pop_front();
    return true;
  }
  if (!streamsKnown_) return false;  // no media before the receiver said what it wants
  Queued next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    next = std::move(queue_.front());
    queue_.pop_front();
    if (next.video) {
      --queuedVideo_;
    } else {
      --queuedAudio_;
    }
  }
  writing_.emplace();
  if (next.video) {
    // A copy, because the shared EncodedVideo is const and other connections send it with their
    // own qualityTimestamp.
    VideoHeader header = next.video->header;
    header.qualityTimestamp = control_.qualityTimestamp;
    const AVPacket& packet = *next.video->packet;
    writing_->payload = {packet.data, std::size_t(packet.size)};
    writing_->head = mediaHead(MessageType::kVideo, kVideoVersion, writeVideoHeader(header),
                               writing_->payload.size());
    writing_->isVideo = true;
    // The payload span points into the packet, which keep now holds alive until writing_ is reset.
    writing_->keep = std::move(next.video);
  } else {
    writing_->payload = next.audio->payload;
    writing_->head = mediaHead(MessageType::kAudio, audioWire().messageVersion,
                               writeAudioHeader(next.audio->header), writing_->payload.size());
    writing_->isAudio = true;
    writing_->keep = std::move(next.audio);
  }
  return true;
}

bool SenderConnection::writeOutput(std::string* why) {
  // writing_ keeps a partly sent message across calls. The loop ends only when the socket would
  // block or nothing is left to send.
  while (writing_ || takeNext()) {
    OutgoingMessage& w = *writing_;
    iovec parts[2];
    int count = 0;
    // written counts through head and then payload, and the remainders go out as up to two iovecs
    // in one sendmsg. For example, with a head of 40, a payload of 1000 and 100 bytes written,
    // only the payload is sent, from offset 60 for 940 bytes.
    if (w.written < w.head.size()) {
      parts[count++] = {w.head.data() + w.written, w.head.size() - w.written};
    }
    const std::size_t payloadDone = w.written > w.head.size() ? w.written - w.head.size() : 0;
    if (payloadDone < w.payload.size()) {
      parts[count++] = {const_cast<std::uint8_t*>(w.payload.data()) + payloadDone,
                        w.payload.size() - payloadDone};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::size_t(count);
    // With nothing left to send, count is 0 and no syscall is made. A message with empty head and
    // payload then completes as sent. MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE.
    const ssize_t sent =
        count == 0 ? 0 : sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The stall time is set at the first would-block and kept until a byte gets through.
        if (!stalledSince_ns_) stalledSince_ns_ = clock_.now_ns();
        return true;
      }
      if (errno == EINTR) continue;
      *why = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    if (sent > 0) stalledSince_ns_.reset();
    w.written += std::size_t(sent);
    counters_->add(&SenderCounts::bytesSent, sent);
    // Frames and blocks are counted only once their last byte is sent.
    if (w.written == w.head.size() + w.payload.size()) {
      if (w.isVideo) counters_->add(&SenderCounts::videoFramesSent);
      if (w.isAudio) counters_->add(&SenderCounts::audioBlocksSent);
      writing_.reset();
    }
  }
  return true;
}

// A receiver that spoke the handshake says which streams it wants, sometimes many seconds
// later; until then it may read nothing, so media sent on a guess would only wait in the
// socket and arrive stale. Only a receiver that spoke but never said its version gets both
// kinds after handshakeTimeout. A receiver that has said nothing at all by helloTimeout, or
// whose socket has taken none of our output for writeStallTimeout, is closed: either holds a
// slot that a working receiver could use.
bool SenderConnection::checkTimeouts(std::int64_t now_ns, std::string* why) {
  // Checks run in a fixed order: silence, stalled writes, asking for nothing, then the handshake
  // fallback. The first close found sets why.
  const ConnectionLimits& limits = settings_.limits;
  if (control_.messages == 0 && now_ns >= openedAt_ns_ + ns(limits.helloTimeout)) {
    counters_->add(&SenderCounts::silentCloses);
    closedIdle_ = true;
    *why = "said nothing";
    return false;
  }
  if (stalledSince_ns_ && now_ns >= *stalledSince_ns_ + ns(limits.writeStallTimeout)) {
    counters_->add(&SenderCounts::stalledCloses);
    *why = "took none of its output";
    return false;
  }
  if (askedNothingSince_ns_ && now_ns >= *askedNothingSince_ns_ + ns(limits.askedNothingTimeout)) {
    counters_->add(&SenderCounts::idleCloses);
    closedIdle_ = true;
    *why = "asked for nothing";
    return false;
  }
  // The fallback sets streamsKnown_ through enableStreams(), so it fires once.
  if (!streamsKnown_ && !control_.versionSeen && control_.messages > 0 &&
      now_ns >= openedAt_ns_ + ns(limits.handshakeTimeout)) {
    log.debug("connection %d from %s: no handshake, sending video and audio", settings_.id,
              peer_.c_str());
    enableStreams({true, true, true});
  }
  return true;
}

// This mirrors each condition of checkTimeouts(), so poll wakes when the earliest of them falls
// due. A condition added to one must be added to the other.
std::int64_t SenderConnection::nextTimeout_ns() const {
  const ConnectionLimits& limits = settings_.limits;
  std::int64_t next = engine::Clock::kNever;
  const auto sooner = [&](std::int64_t t) { next = std::min(next, t); };
  if (control_.messages == 0) sooner(openedAt_ns_ + ns(limits.helloTimeout));
  if (stalledSince_ns_) sooner(*stalledSince_ns_ + ns(limits.writeStallTimeout));
  if (askedNothingSince_ns_) sooner(*askedNothingSince_ns_ + ns(limits.askedNothingTimeout));
  if (!streamsKnown_ && !control_.versionSeen && control_.messages > 0) {
    sooner(openedAt_ns_ + ns(limits.handshakeTimeout));
  }
  return next;
}

void SenderConnection::run() {
  // The budget starts full when the thread starts.
  budgetTime_ns_ = clock_.now_ns();
  inputBudget_ = double(settings_.limits.inputBurstBytes);
  std::string why = "stopped";
  while (!stopping_) {
    // POLLOUT is asked only when there is something takeNext() would take. Otherwise poll would
    // return at once on a writable socket, over and over. Queued media counts only after
    // streamsKnown_.
    bool pending = writing_.has_value() || !texts_.empty();
    if (!pending && streamsKnown_) {
      std::lock_guard lock(mutex_);
      pending = !queue_.empty();
    }
    const std::int64_t now = clock_.now_ns();
    const bool reading = inputAllowed(now);
    // While the budget is spent, POLLIN is off, so unread input waits in the kernel and the peer
    // is slowed.
    pollfd fds[2] = {{socket_.get(), short((reading ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0},
                     {wake_.fd(), POLLIN, 0}};
    std::int64_t deadline = nextTimeout_ns();
    if (!reading) {
      // Until the budget has refilled enough for a read of some size.
      const double refill_s = (4096 - inputBudget_) / double(settings_.limits.inputBytesPerSecond);
      deadline = std::min(deadline, now + std::int64_t(refill_s * 1e9) + 1);
    }
    if (clock_.pollUntil(fds, 2, deadline) < 0 && errno != EINTR) {
      why = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    // Drained so the wake event doesn't stay readable and make every poll return at once.
    if (fds[1].revents != 0) wake_.drain();
    if (stopping_) break;
    // A hang-up or error is read as well, without the budget, so recv reports the close or the
    // error.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !readInput((fds[0].revents & (POLLHUP | POLLERR)) != 0, &why)) {
      break;
    }
    // Timeouts are checked after reading, so a message that just arrived counts.
    if (!checkTimeouts(clock_.now_ns(), &why)) break;
    if (!writeOutput(&why)) break;
  }
  log.debug("connection %d from %s ends: %s", settings_.id, peer_.c_str(), why.c_str());
  // After the loop, wantsVideo_ and wantsAudio_ read false, the queue is emptied and the socket is
  // shut. closed_ is set before the owner's event is signalled, so an owner woken by it sees
  // closed() true.
  wantsVideo_ = false;
  wantsAudio_ = false;
  {
    std::lock_guard lock(mutex_);
    queue_.clear();  // lets go of shared frames at once
    queuedVideo_ = queuedAudio_ = 0;
  }
  writing_.reset();
  shutdown(socket_.get(), SHUT_RDWR);
  closed_ = true;
  if (closedEvent_ != nullptr) closedEvent_->signal();
}

}  // namespace ndi
