// A clock that moves only when the test moves it, so that the engine's paced work (the grab,
// the pacer, the sound blocks) and its timeouts (the NDI sender's) can be stepped exactly.
//
// advance() wakes every thread waiting on the clock, in waitUntil() or in pollUntil().
// waitForSleepers(n) then blocks until n threads wait, idle, for a time still to come, which is
// how a test knows that the work a step made due has been done and the workers are idle again.
// eventually() waits for what such threads do in answer to something other than time, such as
// a socket's data.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

  // Takes no lock: waiters read it while they hold their own mutex, which advance() takes
  // while it holds the clock's.
  std::int64_t now_ns() const override { return now_ns_; }
  std::int64_t realtimeOffset_ns() const override { return 1'700'000'000'000'000'000; }

  // The clock's mutex is only ever taken before a waiter's, never after it: a waiter lets go of
  // `lock` while it joins or leaves the waiters. advance() notifies each one under its own
  // mutex, so no notification falls between a waiter's checks and its wait.
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::int64_t deadline_ns, const std::function<bool()>& done) override {
    Waiter self;
    self.deadline_ns = deadline_ns;
    self.mutex = lock.mutex();
    self.wake = &wake;
    self.done = &done;
    lock.unlock();
    enter(&self);
    lock.lock();
    while (!done() && now_ns() < deadline_ns) wake.wait(lock);
    lock.unlock();
    leave(&self);
    lock.lock();
    return done();
  }

  // Polls `fds` and an eventfd of its own, which advance() signals.
  int pollUntil(pollfd* fds, nfds_t count, std::int64_t deadline_ns) override {
    Waiter self;
    self.deadline_ns = deadline_ns;
    self.fds.assign(fds, fds + count);
    self.waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self.waker < 0) return -1;
    std::vector<pollfd> all = self.fds;
    all.push_back({self.waker, POLLIN, 0});
    enter(&self);
    int ready = 0;
    for (;;) {
      const bool due = now_ns() >= deadline_ns;
      ready = ::poll(all.data(), all.size(), due ? 0 : -1);
      if (ready > 0 && all.back().revents != 0) {
        std::uint64_t steps = 0;
        [[maybe_unused]] const ssize_t drained = read(self.waker, &steps, sizeof(steps));
        --ready;
      }
      if (ready != 0 || due) break;
    }
    const int error = errno;
    leave(&self);
    close(self.waker);
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    errno = error;
    return ready;
  }

  void advance(std::chrono::nanoseconds step) {
    {
      std::lock_guard lock(mutex_);
      now_ns_ += step.count();
      ++changes_;
      for (const Waiter* w : waiters_) {
        if (w->done != nullptr) {
          std::lock_guard waiterLock(*w->mutex);
          w->wake->notify_all();
        } else {
          const std::uint64_t one = 1;
          [[maybe_unused]] const ssize_t written = write(w->waker, &one, sizeof(one));
        }
      }
    }
    changed_.notify_all();
  }

  // How many waits have begun so far.
  std::uint64_t waitsBegun() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // Blocks until `count` threads wait on the clock for a time still to come (a wait for a
  // nudge or a socket alone counts too) with nothing to wake them yet: a wait whose `done` is
  // true, or whose fds have an event, has work to do. Only waits begun after the first `begun`
  // count. False when that has not happened within `limit`, a hang guard.
  bool waitForSleepers(int count, std::uint64_t begun = 0,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) {
               return w->serial > begun && asleep(*w);
             }) >= count;
    });
  }

  // Blocks until `done()` is true, asking again each time a thread begins or ends a wait on the
  // clock: the engine's threads go back to waiting once they have done what a socket's data or
  // a nudge asked of them. False when it has not come true within `limit`, a hang guard.
  template <class Done>
  bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t seen = changes_;
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!changed_.wait_until(lock, end, [&] { return changes_ != seen; })) return false;
    }
  }

 private:
  struct Waiter {
    std::int64_t deadline_ns = kNever;
    std::uint64_t serial = 0;  // the how-manieth wait it is
    // In waitUntil: the caller's mutex, condition variable and wish.
    std::mutex* mutex = nullptr;
    std::condition_variable* wake = nullptr;
    const std::function<bool()>* done = nullptr;
    // In pollUntil: the caller's fds, and the eventfd that advance() signals.
    std::vector<pollfd> fds;
    int waker = -1;
  };

  void enter(Waiter* w) {
    {
      std::lock_guard lock(mutex_);
      w->serial = ++waits_;
      ++changes_;
      waiters_.push_back(w);
    }
    changed_.notify_all();
  }
  void leave(Waiter* w) {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    }
    changed_.notify_all();
  }
  // Whether `w` waits for a time to come with nothing to wake it sooner. Called with mutex_
  // held; the waiter is still in its wait, as it leaves only under mutex_.
  bool asleep(const Waiter& w) const {
    if (w.deadline_ns <= now_ns_) return false;
    if (w.done != nullptr) {
      std::lock_guard lock(*w.mutex);
      return !(*w.done)();
    }
    std::vector<pollfd> fds = w.fds;
    return ::poll(fds.data(), fds.size(), 0) == 0;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::int64_t> now_ns_;  // changed under mutex_
  std::uint64_t waits_ = 0;           // guarded by mutex_
  std::uint64_t changes_ = 0;         // waits begun and ended, and steps; guarded by mutex_
  std::vector<Waiter*> waiters_;      // guarded by mutex_
};

}  // namespace engine::test
