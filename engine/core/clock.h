// The engine's one source of time. Every timestamp the engine puts on a frame or a block of
// sound, and every wait that paces work (the grab, the sound blocks, the pacer, the control
// loops' ticks) or ends at a deadline (the NDI sender's timeouts, which its threads wait for in
// poll() on their sockets), goes through a Clock, so that a test can stand a clock of its own
// in for the system's and step time exactly instead of sleeping.
//
// Times are nanoseconds on CLOCK_MONOTONIC, the clock GStreamer's system clock also runs on,
// so a buffer's running time plus its pipeline's base time is comparable with them. Receivers
// on the network want wall-clock times, which realtime_100ns() gives.
//
// Threads: any. A clock is shared and outlives everything that waits on it.
#pragma once

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

namespace engine {

class Clock {
 public:
  // A deadline that never comes: waitUntil() then waits for `done` alone.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  virtual ~Clock() = default;

  // Now, in nanoseconds on CLOCK_MONOTONIC.
  virtual std::int64_t now_ns() const = 0;
  // CLOCK_REALTIME less CLOCK_MONOTONIC, now.
  virtual std::int64_t realtimeOffset_ns() const = 0;

  // Blocks the calling thread, which holds `lock` on the mutex that guards what `done` reads,
  // until `done()` is true (returns true) or now_ns() has reached `deadline_ns` (returns
  // false). Whoever makes `done()` true does so under that mutex and then notifies `wake`.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         std::int64_t deadline_ns, const std::function<bool()>& done) = 0;

  // poll() on `fds` until one of them has an event, or now_ns() has reached `deadline_ns`
  // (kNever: no deadline). Returns what poll() does: how many fds have events, 0 only once the
  // deadline has come, -1 with errno set (EINTR too).
  virtual int pollUntil(pollfd* fds, nfds_t count, std::int64_t deadline_ns) = 0;

  // A monotonic time as receivers want it: 100 ns units since the Unix epoch.
  std::int64_t realtime_100ns(std::int64_t monotonic_ns) const {
    return (monotonic_ns + realtimeOffset_ns()) / 100;
  }
  std::int64_t realtimeNow_100ns() const { return realtime_100ns(now_ns()); }
};

// The system's clock, the one the program runs on.
Clock& systemClock();

}  // namespace engine
