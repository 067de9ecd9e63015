// The hand-off from a renderer to the NDI sender (engine/ndi), kept behind this small class so
// the renderer builds, runs and says so when the sender library is not there.
#pragma once

#include <memory>
#include <string>

#include "engine/core/formats.h"
#include "engine/core/frames.h"

namespace engine {

class NdiHandoff {
 public:
  // A sender publishing as `name`, or nothing when this build has no NDI sender. It listens
  // on every interface, or on the address LUMAVEX_NDI_BIND names (tests use 127.0.0.1), and
  // announces itself with mDNS unless LUMAVEX_NDI_PUBLISH=0 (tests set it).
  static std::unique_ptr<NdiHandoff> create(const std::string& name);
  virtual ~NdiHandoff() = default;

  // "publishing, 2 receivers" and the like.
  virtual std::string state() const = 0;
  virtual std::int64_t receivers() const = 0;
  // The output format's rate, which receivers are told.
  virtual void setFrameRate(int numerator, int denominator) = 0;
  // Called on the output's delivery threads; false when the sender did not take it.
  virtual bool sendVideo(const VideoFrame& frame) = 0;  // Y42B
  virtual bool sendAudio(const AudioBlock& block) = 0;  // interleaved 32-bit float
};

}  // namespace engine
