// One receiver's connection to the Sender, on a thread of its own. Internal to engine/ndi.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/worker.h"
#include "engine/ndi/audio_format.h"
#include "engine/ndi/control.h"
#include "engine/ndi/handles.h"
#include "engine/ndi/log.h"
#include "engine/ndi/net.h"
#include "engine/ndi/sender.h"
#include "engine/ndi/wire.h"

namespace ndi {

// The sender's counts as its threads keep them. One lock keeps a snapshot whole; the counts
// change a few thousand times a second at most.
class SenderCounters {
 public:
  void add(std::int64_t SenderCounts::*count, std::int64_t n = 1) {
    std::lock_guard lock(mutex_);
    counts_.*count += n;
  }
  void setQuantiser(int quantiser) {
    std::lock_guard lock(mutex_);
    counts_.videoQuantiser = quantiser;
  }
  SenderCounts snapshot() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // Peers decide how often a connection is closed on them: its log line goes out once a second.
  Log::Limited closeLog{std::chrono::seconds(1)};

 private:
  mutable std::mutex mutex_;
  SenderCounts counts_;  // guarded by mutex_
};

// A frame encoded once and shared, read-only, by every connection that sends it.
struct EncodedVideo {
  VideoHeader header;  // qualityTimestamp is filled in per connection
  AvPacketPtr packet;
};

// One block in one coding; the message's version is the connection's own (audioWire()).
struct EncodedAudio {
  AudioHeader header;
  std::vector<std::uint8_t> payload;
};

// The message a connection is writing: prefix and header built for that connection, then the
// shared payload, which `keep` holds alive.
struct OutgoingMessage {
  std::vector<std::uint8_t> head;
  std::span<const std::uint8_t> payload;
  std::size_t written = 0;
  bool isVideo = false;
  bool isAudio = false;
  std::shared_ptr<const void> keep;
};

class SenderConnection {
 public:
  struct Settings {
    int id = 0;
    std::string identifyName;  // "HOSTNAME (SOURCE NAME)"
    ConnectionLimits limits;
  };

  // `closed` is signalled when the connection's thread ends, so that its owner can reap it.
  // Its timeouts and input budget run on `clock`, which its thread waits on.
  SenderConnection(UniqueFd socket, Settings settings, engine::Clock& clock,
                   SenderCounters* counters, WakeEvent* closed);
  ~SenderConnection();  // stops
  SenderConnection(const SenderConnection&) = delete;
  SenderConnection& operator=(const SenderConnection&) = delete;

  void start();
  // Closes the connection and joins its thread. Safe to call twice.
  void stop();
  bool closed() const { return closed_; }
  // For choosing which connection gives way when every slot is taken: when it opened, whether
  // the receiver has said anything, and since when it has wanted neither video nor audio
  // (meaningful only while it wants neither); times on the clock.
  std::int64_t opened_ns() const { return openedAt_ns_; }
  bool spoke() const { return spoke_; }
  // Closed for holding its slot idly: silent, or asking for nothing, for too long.
  bool closedIdle() const { return closedIdle_; }
  bool wantsText() const { return wantsText_; }
  std::int64_t idleSince_ns() const { return idleSince_ns_; }

  bool wantsVideo() const { return wantsVideo_; }
  // Asked for the lowest bandwidth (ndi_video quality="low"): it gets the proxy picture.
  bool wantsProxy() const { return wantsProxy_; }
  bool wantsAudio() const { return wantsAudio_; }
  // How this receiver's sound is coded, from the version it announced; settled before
  // wantsAudio() first turns true.
  AudioWire audioWire() const { return audioWireFor(audioVersion_); }
  // From the sender's threads; never block on the socket.
  void pushVideo(std::shared_ptr<const EncodedVideo> video);
  void pushAudio(std::shared_ptr<const EncodedAudio> audio);

  const std::string& peer() const { return peer_; }
  std::string receiverName() const;
  std::optional<Tally> tally() const;
  std::optional<VideoFeedback> videoFeedback() const;
  std::optional<AudioFeedback> audioFeedback() const;

 private:
  struct Queued {
    std::shared_ptr<const EncodedVideo> video;  // exactly one of these two is set
    std::shared_ptr<const EncodedAudio> audio;
  };
  void push(Queued item);
  void run();
  bool readInput(bool hangingUp, std::string* why);
  // Refills the input budget for the time passed; whether any of it is left.
  bool inputAllowed(std::int64_t now_ns);
  // Closes for silence or a stalled socket, or falls back to sending both kinds of media.
  bool checkTimeouts(std::int64_t now_ns, std::string* why);
  // When checkTimeouts() has something to do next; Clock::kNever when nothing.
  std::int64_t nextTimeout_ns() const;
  bool writeOutput(std::string* why);
  bool takeNext();
  void onControlChanged();
  void queueHello();
  void enableStreams(const EnabledStreams& streams);

  const UniqueFd socket_;
  const Settings settings_;
  const std::string peer_;
  engine::Clock& clock_;
  const std::int64_t openedAt_ns_;
  SenderCounters* const counters_;
  WakeEvent* const closedEvent_;
  WakeEvent wake_;  // new media queued, or stop
  engine::Worker worker_;  // on clock_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> wantsVideo_{false};
  std::atomic<bool> wantsAudio_{false};
  std::atomic<bool> wantsProxy_{false};
  std::atomic<bool> spoke_{false};
  std::atomic<bool> closedIdle_{false};
  std::atomic<bool> wantsText_{false};
  std::atomic<std::int64_t> idleSince_ns_;  // see idleSince_ns()
  std::atomic<std::uint32_t> audioVersion_{0};

  mutable std::mutex mutex_;
  // Media waiting for the socket in arrival order, at most videoQueueFrames video frames and
  // audioQueueBlocks audio blocks: a full kind drops its oldest entry, counted. Guarded by
  // mutex_, as are the two counts and the two fields after them.
  std::deque<Queued> queue_;
  int queuedVideo_ = 0;
  int queuedAudio_ = 0;
  std::string receiverName_;
  std::optional<Tally> tally_;
  std::optional<VideoFeedback> videoFeedback_;
  std::optional<AudioFeedback> audioFeedback_;

  // Only the connection's thread touches these.
  ReceiverInput input_;
  ReceiverControl control_;
  std::int64_t textsNotUnderstoodCounted_ = 0;   // of control_'s, added to counters_ so far
  std::deque<std::vector<std::uint8_t>> texts_;  // our own handshake; a handful at most
  std::optional<OutgoingMessage> writing_;
  bool helloSent_ = false;
  bool streamsKnown_ = false;
  // Times on clock_, in nanoseconds. Since when the receiver has asked for no stream at all;
  // unset while it wants any.
  std::optional<std::int64_t> askedNothingSince_ns_;
  double inputBudget_ = 0;  // bytes it may read now; refilled at inputBytesPerSecond
  std::int64_t budgetTime_ns_ = 0;
  // Since when the socket has taken none of our pending output; unset while it takes some.
  std::optional<std::int64_t> stalledSince_ns_;
};

}  // namespace ndi
