/*
 * Keeps a frame only when it opens a new slot of the format's period, counting slots from an
 * origin set at the first frame.
 */
#include "engine/output/rate_thinning.h"

#include <algorithm>

namespace engine {

void RateThinning::setPeriod(std::int64_t period_ns) {
  period_ns_ = std::max<std::int64_t>(0, period_ns);
  started_ = false;
}

bool RateThinning::take(std::int64_t t_ns, std::int64_t sourcePeriod_ns) {
  if (period_ns_ <= 0) return true;
  if (!started_ || t_ns < origin_ns_) {
    std::int64_t margin = period_ns_ / 2;
    if (sourcePeriod_ns > 0) margin = std::min(margin, sourcePeriod_ns / 2);
    origin_ns_ = t_ns - margin;
    lastSlot_ = 0;
    started_ = true;
    return true;
  }
  // Period 40 ms, source 20 ms: origin is t0−10; t0+20 gives slot 0 (dropped), t0+40 gives slot 1
  // (kept).
  const std::int64_t slot = (t_ns - origin_ns_) / period_ns_;
  if (slot <= lastSlot_) return false;
  lastSlot_ = slot;
  return true;
}

}  // namespace engine
