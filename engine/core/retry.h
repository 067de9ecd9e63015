// Something a control thread keeps trying until it works: starting an output, a capture, a
// screen-cast session. It says when the next try is due on the engine's clock, why the last one
// failed and how many failed in a row. The first failure, and one for a new reason, go to the
// log; the same failure again is only counted, and the line that says it works again says
// after how many tries, so that a device that stays missing does not flood the log.
//
// Threads: its control thread's alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/core/log.h"

namespace engine {

class Retry {
 public:
  // `what` names the thing tried in the log: "the output", "the capture".
  Retry(const char* what, std::chrono::nanoseconds period) : what_(what), period_(period) {}

  // Whether a try is due at `now_ns`.
  bool due(std::int64_t now_ns) const { return now_ns >= next_ns_; }
  // Makes the next try due at once, because what is wanted changed.
  void hurry() { next_ns_ = 0; }

  // The try at `now_ns` failed for `why`; the next is due a period later (or `wait`, when
  // given).
  void failed(const ObjectLog& log, std::int64_t now_ns, const std::string& why);
  void failed(const ObjectLog& log, std::int64_t now_ns, const std::string& why,
              std::chrono::nanoseconds wait);
  // The try worked.
  void worked(const ObjectLog& log);
  // Nothing is tried any more (the object stopped): forgets the failures, quietly.
  void reset();

  bool failing() const { return failures_ > 0; }
  const std::string& failure() const { return failure_; }
  int failures() const { return failures_; }  // in a row

 private:
  const char* what_;
  std::chrono::nanoseconds period_;
  std::int64_t next_ns_ = 0;
  std::string failure_;
  int failures_ = 0;
};

}  // namespace engine
