#include "engine/core/clock.h"

#include <algorithm>
#include <ctime>

namespace engine {

namespace {

std::int64_t read_ns(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

class SystemClock final : public Clock {
 public:
  std::int64_t now_ns() const override { return read_ns(CLOCK_MONOTONIC); }

  std::int64_t realtimeOffset_ns() const override {
    return read_ns(CLOCK_REALTIME) - read_ns(CLOCK_MONOTONIC);
  }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::int64_t deadline_ns, const std::function<bool()>& done) override {
    if (deadline_ns == kNever) {
      wake.wait(lock, done);
      return true;
    }
    // The condition variable waits on the steady clock, which is CLOCK_MONOTONIC here.
    const auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(deadline_ns)));
    return wake.wait_until(lock, deadline, done);
  }

  int pollUntil(pollfd* fds, nfds_t count, std::int64_t deadline_ns) override {
    if (deadline_ns == kNever) return ::poll(fds, count, -1);
    for (;;) {
      const std::int64_t left_ns = std::max<std::int64_t>(0, deadline_ns - now_ns());
      const timespec left{time_t(left_ns / 1'000'000'000), long(left_ns % 1'000'000'000)};
      const int ready = ppoll(fds, count, &left, nullptr);
      // ppoll's timeout runs on CLOCK_MONOTONIC and never ends early; the check keeps 0 meaning
      // the deadline has come all the same.
      if (ready != 0 || now_ns() >= deadline_ns) return ready;
    }
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace engine
