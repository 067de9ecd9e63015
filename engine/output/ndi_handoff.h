// The hand-off from a renderer to the NDI sender (engine/ndi): GStreamer's frames and sound
// turned into the sender's, and a sender that could not start (its port taken, say) kept
// behind the same face, so that the renderer runs on and its state says why.
#pragma once

#include <memory>
#include <string>

#include "engine/core/clock.h"
#include "engine/core/formats.h"
#include "engine/core/frames.h"

namespace engine {

class NdiHandoff {
 public:
  // A sender publishing as `name`, or one that says why it cannot. It listens on every
  // interface, or on the address LUMAVEX_NDI_BIND names (tests use 127.0.0.1), and announces
  // itself with mDNS unless LUMAVEX_NDI_PUBLISH=0 (tests set it). Frames' times, on `clock`,
  // go out as the wall-clock times receivers expect.
  static std::unique_ptr<NdiHandoff> create(const std::string& name, Clock& clock);
  virtual ~NdiHandoff() = default;

  // "publishing, 2 receivers" and the like.
  virtual std::string state() const = 0;
  virtual std::int64_t receivers() const = 0;
  // The output format's rate, which receivers are told.
  virtual void setFrameRate(int numerator, int denominator) = 0;
  // Publishes under `name` from now on, keeping its receivers and port; false when this one
  // cannot (it never started), and a new one is to be made.
  virtual bool rename(const std::string& name) = 0;
  // Called on the output's delivery threads; false when the sender did not take it.
  virtual bool sendVideo(const VideoFrame& frame) = 0;  // Y42B
  virtual bool sendAudio(const AudioBlock& block) = 0;  // interleaved 32-bit float
};

}  // namespace engine
