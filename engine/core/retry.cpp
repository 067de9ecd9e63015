/*
 * Records each try's outcome for one control thread. failed() counts the failure, logs it only
 * when its reason differs from the last one, and sets when the next try is due, e.g. a one-second
 * period after a failure at 5e9 ns makes 6e9 ns due. worked() logs the recovery with its count,
 * then reset() clears it all.
 */
#include "engine/core/retry.h"

namespace engine {

void Retry::failed(const ObjectLog& log, std::int64_t now_ns, const std::string& why) {
  failed(log, now_ns, why, period_);
}

void Retry::failed(const ObjectLog& log, std::int64_t now_ns, const std::string& why,
                   std::chrono::nanoseconds wait) {
  if (why != failure_) log.warn("%s cannot start: %s", what_, why.c_str());
  failure_ = why;
  ++failures_;
  next_ns_ = now_ns + wait.count();
}

void Retry::worked(const ObjectLog& log) {
  if (failures_ > 0)
    log.warn("%s works again, after %d failed %s", what_, failures_,
             failures_ == 1 ? "try" : "tries");
  reset();
}

void Retry::reset() {
  failure_.clear();
  failures_ = 0;
  next_ns_ = 0;
}

}  // namespace engine
