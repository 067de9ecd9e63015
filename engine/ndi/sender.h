// engine/ndi: Lumavex's own NDI sender, and a receiver for the tools, tests and benchmarks.
//
// The sender publishes pictures and sound to NDI receivers on the network: a TCP listener,
// the handshake, SpeedHQ video encoded once for every receiver (and once more, smaller, for
// receivers on the lowest bandwidth), sound in the form each receiver's NDI version plays
// (audio_format.h), and the framing and scrambling of the wire format (wire.h). It has no GStreamer
// and no GUI inside; the engine's NDI renderer hands it frames. NDI is a trademark of its owner;
// this is an independent implementation for interoperability.
//
// Threads of a Sender, each named, stopped through an event and joined by stop():
//   lvx-ndi-accept   accepts receivers' connections and reaps closed ones.
//   lvx-ndi-encode   encodes the newest video frames, once per size that some receiver wants,
//                    and queues them on every connection that asked for video.
//   lvx-ndi-conn-N   one per connection: reads what the receiver says (control.h), answers the
//                    handshake, and writes its own queue to the socket.
// sendVideo and sendAudio never block on the network: every queue between the caller and a
// socket is bounded and drops its oldest entry when full, counting the drop. Every time it
// keeps (the timeouts below, the input budget, who may push whom out) is on the engine's Clock
// it is given, and its threads wait on that clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/clock.h"
#include "engine/ndi/feedback.h"

namespace ndi {

// One picture in 8-bit planar 4:2:2 (GStreamer's Y42B): a full-width Y plane and U and V
// planes (width + 1) / 2 wide, each with its own stride in bytes.
struct VideoFrame {
  int width = 0;
  int height = 0;
  const std::uint8_t* planes[3] = {};
  int strides[3] = {};
  int rateNumerator = 60000;  // frames per second as a fraction, for the receiver
  int rateDenominator = 1000;
  // Capture time, 100 ns since the Unix epoch; the engine's Clock::realtime_100ns
  // (core/clock.h) converts a CLOCK_MONOTONIC time.
  std::int64_t timestamp_100ns = 0;
  // Keeps the pixels alive until the sender no longer needs them, e.g. a shared_ptr whose
  // deleter unrefs a GstBuffer; may be null when the caller keeps them alive until the
  // sender is stopped. The pixels must not change while owned. A picture with an owner that is
  // the same as the last one is not encoded again: the last encoding goes out again.
  std::shared_ptr<const void> owner;
};

// Interleaved float32 samples in [-1, 1]; copied before sendAudio returns.
struct AudioBlock {
  const float* samples = nullptr;
  int channels = 0;
  int sampleRate = 0;
  int samplesPerChannel = 0;
  std::int64_t timestamp_100ns = 0;  // time of the first sample, 100 ns since the Unix epoch
};

// What each connection to a receiver keeps to.
struct ConnectionLimits {
  int videoQueueFrames = 3;   // encoded frames waiting per connection
  int audioQueueBlocks = 32;  // audio blocks waiting per connection
  // How long a connection that has heard nothing from its receiver waits before it sends video
  // and audio anyway, as receivers that never speak the handshake expect. A receiver that sent
  // ndi_version is waited for until it says which streams it wants.
  std::chrono::milliseconds handshakeTimeout{3000};
  // A connection that has sent no whole message this long after it opened is closed, and so is
  // one whose socket has taken none of our output for writeStallTimeout: each holds a slot.
  std::chrono::milliseconds helloTimeout{5000};
  std::chrono::milliseconds writeStallTimeout{10000};
  // A connection that asked for no stream at all (no video, audio or text) is closed this long
  // after it said so: it only holds a slot.
  std::chrono::milliseconds askedNothingTimeout{30000};
  // What each connection may send us: a few small messages a second is what receivers send, so
  // past a burst that holds the largest message, reading pauses until this rate allows more,
  // and a peer that sends more only fills its own socket.
  std::size_t inputBytesPerSecond = 64 * 1024;
  std::size_t inputBurstBytes = 2 * 1024 * 1024;
};

struct SenderConfig : ConnectionLimits {
  std::string sourceName = " CORDALIS-Screen-Capture";
  std::string hostName;                 // empty: this machine's, as hostNameForSources()
  // IPv4 or IPv6; "::" is every interface, IPv6 and IPv4 alike. Tests use 127.0.0.1.
  std::string bindAddress = "::";
  std::uint16_t firstPort = 5961;       // the first port tried; later ones up to +99
  // Announce the source with mDNS through Avahi (discovery.h). Off unless asked for, so that
  // nothing announces itself on a network by accident: the engine turns it on; tests of
  // discovery run only inside a private network namespace.
  bool publish = false;
  int encodeQueueFrames = 2;  // frames waiting for the encoder
  // When every slot is taken, a newcomer takes the place of a connection that wants neither
  // pictures nor sound (the one that said nothing, else the one idle longest); only a house
  // full of receivers of media refuses it, counted.
  int maxConnections = 64;
  // A connection this young never gives way: a receiver must have time to say what it wants,
  // and its second connection must not push out its first.
  std::chrono::milliseconds newcomerGrace{2000};
  // An address whose connection held a slot idly (closed for saying or asking for nothing, or
  // made to give way) takes nobody's place for this long; free slots it still gets.
  std::chrono::milliseconds idleHolderMemory{30000};
  // From one address, so that one host cannot take every slot: a receiver opens two (video and
  // audio), so this is room for eight receivers on one machine.
  int maxConnectionsPerPeer = 16;
};

// The last figures one receiver reported about what it gets from us.
struct ReceiverReport {
  std::string receiver;  // its name, else its address
  std::optional<VideoFeedback> video;
  std::optional<AudioFeedback> audio;
};

// What a sender counts, from all its threads; SenderStats carries a copy.
struct SenderCounts {
  std::int64_t connectionsAccepted = 0;
  std::int64_t connectionsRefused = 0;   // over maxConnections or maxConnectionsPerPeer
  std::int64_t badInputCloses = 0;       // closed: a receiver broke the framing or our limits
  std::int64_t silentCloses = 0;         // closed: nothing said within helloTimeout
  std::int64_t stalledCloses = 0;        // closed: no output taken for writeStallTimeout
  std::int64_t idleCloses = 0;           // closed: asked for nothing for askedNothingTimeout
  std::int64_t connectionsEvicted = 0;   // closed to make room for a newcomer, wanting no media
  std::int64_t textsNotUnderstood = 0;   // receivers' messages skipped, whole or in part
  std::int64_t videoFramesIn = 0;        // handed to sendVideo
  std::int64_t videoFramesUnwanted = 0;  // no connection wanted video: not encoded
  std::int64_t videoFramesRefused = 0;   // not a picture the encoder takes
  std::int64_t videoFramesEncoded = 0;
  std::int64_t proxyFramesEncoded = 0;      // the smaller picture, for low-bandwidth receivers
  std::int64_t videoFramesRepeated = 0;     // unchanged pictures sent with the last encoding
  int videoQuantiser = 0;                   // of the last frame encoded; 2 is the finest
  std::int64_t videoFramesSent = 0;         // written whole to a connection, counted per one
  std::int64_t encodeQueueDropped = 0;      // overtaken by newer frames before encoding
  std::int64_t connectionVideoDropped = 0;  // overtaken in a connection's queue
  std::int64_t audioBlocksIn = 0;
  std::int64_t audioBlocksSent = 0;     // per connection
  std::int64_t audioBlocksDropped = 0;  // overtaken in a connection's queue
  std::int64_t bytesSent = 0;
  std::int64_t bytesReceived = 0;  // from receivers, all connections
  std::int64_t inputPauses = 0;    // reads put off because a connection spent its budget
};

struct SenderStats : SenderCounts {
  int receivers = 0;               // distinct peers (address and name) with an open connection
  int connections = 0;             // open connections
  int videoConnections = 0;        // of them, those that asked for pictures
  int audioConnections = 0;        // and for sound
  std::int64_t framesDropped = 0;  // encodeQueueDropped and connectionVideoDropped together
  bool onProgram = false;          // some receiver's tally
  bool onPreview = false;
  std::vector<ReceiverReport> reports;  // one per receiver that reported, by name
};

class Sender {
 public:
  // Its timeouts and waits run on `clock`, the system's in the program.
  Sender(SenderConfig config, engine::Clock& clock);
  ~Sender();  // stops
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Listens and starts the threads. False with a sentence in `error` when no port is free
  // or the bind address is wrong. Call once.
  bool start(std::string* error);
  // Closes every connection and joins every thread. Safe to call twice.
  void stop();

  // Connections made from now on identify with the new name, and the source is published
  // again under it; open connections keep theirs, as a receiver knows a source by the name it
  // connected to.
  void setSourceName(const std::string& name);
  // "HOSTNAME (SOURCE NAME)", as receivers and the network see the source: when another
  // source has that name, the alternative it is published under ("HOSTNAME (SOURCE NAME 2)").
  std::string identifyName() const;
  std::uint16_t port() const;  // 0 before start
  // The address it listens on as people write it: "[::]" (every interface), "127.0.0.1".
  std::string listeningOn() const;

  // From any thread, one at a time per kind. Never blocks on the network or the encoder.
  // Frames are encoded only while some connection wants video; the newest ones win.
  void sendVideo(VideoFrame frame);
  void sendAudio(const AudioBlock& block);

  SenderStats stats() const;
  // One line a person can read, e.g. "listening on [::]:5961 as \"HOST (NAME)\", ...",
  // with what each receiver reports and whether and how the source is published.
  std::string state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ndi
