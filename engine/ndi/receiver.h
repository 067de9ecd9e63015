// A small NDI receiver: connects to a sender by host and port, says what the official monitor
// says, and decodes video with libavcodec's SpeedHQ decoder and audio in both of NDI's forms.
// It measures what a person watching a source wants to know: frame rate, frames lost (from
// gaps in the sender's timestamps), delay from the sender's timestamp, and sound level. The
// receiver tool, the tests and the benchmarks use it.
//
// Like the official monitor, it opens one connection for video and one for audio, each with
// its own thread ("lvx-ndi-rx-vid", "lvx-ndi-rx-aud"), stopped through an event and joined.
// Its threads wait on the engine's Clock it is given, which also stamps what arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/core/clock.h"
#include "engine/ndi/wire.h"

namespace ndi {

struct ReceiverConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5961;
  bool video = true;
  bool audio = true;
  // Off: frames are counted and timed but not decoded, for benchmarks of the sender.
  bool decodeVideo = true;
  // Asks for the smaller picture senders keep for receivers on the lowest bandwidth.
  bool lowBandwidth = false;
  std::string name;  // how we identify; empty: "HOSTNAME (Lumavex Receiver)"
  std::chrono::milliseconds connectTimeout{3000};
  std::uint32_t maxMessageBytes = 64u << 20;  // a 4K SpeedHQ frame is a few MiB
};

// Valid only during the handler call.
struct ReceivedVideo {
  const VideoHeader& header;
  const AVFrame* picture;  // planar 4:2:2 at header.width; null when not decoded
  std::size_t payloadBytes;
  std::int64_t received_100ns;  // the clock's realtime when the message was complete
  std::int64_t decoded_100ns;   // the clock's realtime after decoding (= received when not decoded)
};

struct ReceivedAudio {
  const AudioHeader& header;
  std::span<const float> samples;  // interleaved; empty when the format is not decoded
  std::int64_t received_100ns;
};

struct ReceiverStats {
  bool connected = false;
  std::string senderName;   // from the sender's ndi_identify
  std::string videoFormat;  // "1920x1080 SHQ2 at 60 fps", of the last frame
  std::string audioFormat;  // "2 channels at 48000 Hz, sowt"
  std::string lastError;    // why a connection ended or a frame failed, if one did
  std::int64_t videoFrames = 0;
  std::int64_t videoDecoded = 0;
  std::int64_t videoDropped = 0;  // frames missing between the sender's timestamps
  std::int64_t decodeErrors = 0;
  std::int64_t audioBlocks = 0;
  std::int64_t audioUndecoded = 0;  // in a format this receiver does not decode
  std::int64_t bytes = 0;
  double framesPerSecond = 0;  // over the last second
  // From the sender's timestamp to decoded (or received when not decoding), over the last
  // 1024 frames; meaningful when both clocks agree, as on one machine.
  double delayMedian_ms = 0;
  double delayP95_ms = 0;
  double audioPeak_dBFS = -200;  // loudest sample in the last second
  double audioRms_dBFS = -200;   // over the last second
};

class Receiver {
 public:
  using VideoHandler = std::function<void(const ReceivedVideo&)>;
  using AudioHandler = std::function<void(const ReceivedAudio&)>;

  // Handlers run on the receiver's threads and must return quickly.
  Receiver(ReceiverConfig config, engine::Clock& clock, VideoHandler onVideo = {},
           AudioHandler onAudio = {});
  ~Receiver();  // stops
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Connects, sends the handshake and starts the threads. False with a sentence in `error`.
  bool start(std::string* error);
  // Closes the connections and joins the threads. Safe to call twice.
  void stop();

  ReceiverStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ndi
