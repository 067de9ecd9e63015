// Brings a faster source down to the output format's rate as frames come, without rate
// control: a frame is taken when it is the first in its slot of the format's period and
// dropped otherwise. Nothing waits for a later frame, so this adds no delay (a rate converter
// would hold each frame until the next one came). A source slower than the format passes as it
// comes; a steady cadence is what rate control (pacer.h) is for.
//
// Slots are counted from half a period before the first frame (half the shorter of the
// source's and the format's periods), so that a steady source's frames fall mid-slot and a
// little jitter moves none across a slot's edge.
//
// Threads: one caller at a time (the output's input holds its lock around it).
#pragma once

#include <cstdint>

namespace engine {

class RateThinning {
 public:
  // The format's frame period; 0 takes every frame. Starts the slots afresh.
  void setPeriod(std::int64_t period_ns);
  std::int64_t period_ns() const { return period_ns_; }
  // Starts the slots afresh at the next frame (the source changed).
  void restart() { started_ = false; }

  // Whether the frame shown at `t_ns` is kept. `sourcePeriod_ns` is the source's own frame
  // period, or 0 when it does not say.
  bool take(std::int64_t t_ns, std::int64_t sourcePeriod_ns);

 private:
  std::int64_t period_ns_ = 0;
  bool started_ = false;
  std::int64_t origin_ns_ = 0;
  std::int64_t lastSlot_ = 0;
};

}  // namespace engine
