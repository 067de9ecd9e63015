// A clock that moves only when the test moves it, so that the engine's paced work (the grab,
// the pacer, the sound blocks) can be stepped one period at a time and checked exactly.
//
// advance() wakes every thread waiting on the clock. waitForSleepers(n) then blocks until n
// threads wait for a time still to come, which is how a test knows that the work a step made
// due has been done and the workers are idle again.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/core/clock.h"

namespace engine::test {

class ManualClock final : public Clock {
 public:
  // Starts an hour ahead of the system's time now, so that its times come after the base time
  // of any pipeline started later and still sit on the same clock as GStreamer's.
  ManualClock() : now_ns_(systemClock().now_ns() + 3600 * std::int64_t(1'000'000'000)) {}

  std::int64_t now_ns() const override {
    std::lock_guard lock(mutex_);
    return now_ns_;
  }
  std::int64_t realtimeOffset_ns() const override { return 1'700'000'000'000'000'000; }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::int64_t deadline_ns, const std::function<bool()>& done) override {
    Waiter self{&wake, deadline_ns, 0};
    change([&] {
      self.serial = ++waits_;
      waiters_.push_back(&self);
    });
    bool result = false;
    for (;;) {
      if (done()) {
        result = true;
        break;
      }
      if (now_ns() >= deadline_ns) break;
      // advance() notifies without the caller's lock, so a notification can fall between the
      // checks above and this wait: a short real-time wait catches that one.
      wake.wait_for(lock, std::chrono::milliseconds(2));
    }
    change([&] { waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self)); });
    return result;
  }

  void advance(std::chrono::nanoseconds step) {
    change([&] {
      now_ns_ += step.count();
      for (const Waiter* w : waiters_) w->wake->notify_all();
    });
  }

  // How many waits have begun so far.
  std::uint64_t waitsBegun() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // Blocks until `count` threads wait on the clock for a time still to come (a wait for a
  // nudge alone counts too), in waits begun after the first `begun`; false when that has not
  // happened within `limit`, a hang guard.
  bool waitForSleepers(int count, std::uint64_t begun = 0,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) {
               return w->deadline_ns > now_ns_ && w->serial > begun;
             }) >= count;
    });
  }

 private:
  struct Waiter {
    std::condition_variable* wake;
    std::int64_t deadline_ns;
    std::uint64_t serial;  // the how-manieth wait it is
  };
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t now_ns_;                 // guarded by mutex_
  std::uint64_t waits_ = 0;             // guarded by mutex_
  std::vector<const Waiter*> waiters_;  // guarded by mutex_
};

}  // namespace engine::test
