// A thread of the engine's own: started with a name, woken by a nudge or by its clock, told to
// stop by an event and joined. Every loop in the engine runs on one (the control loops, the
// grab, the sound blocks, the pacer, the NDI sender's and receiver's threads), so each is
// named, stopped and joined the same way.
//
// Thread names follow one pattern, "lvx-<part>-<job>" ("lvx-src-grab", "lvx-ndi-encode"), and
// are cut to the 15 characters Linux keeps.
//
// Threads: start() and stop() from the owner's thread; wake() from any thread; the waits only
// from the worker's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/core/clock.h"

namespace engine {

class Worker {
 public:
  // Waits on `clock`.
  explicit Worker(Clock& clock) : clock_(clock) {}
  // Stops the thread. An owner whose body uses its other members calls stop() first in its own
  // destructor, while those members are still there.
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `body` once on a new thread named `name`. The body loops on the waits below and returns
  // when one says to stop. A body that blocks elsewhere (in poll() on a socket) gives
  // `interrupt`, which stop() calls after it asked the body to stop, to wake it there.
  void start(std::string name, std::function<void()> body, std::function<void()> interrupt = {});
  // Asks the body to end, wakes it and waits for its thread to end. Does nothing when no
  // thread runs. Never called from the worker's own thread.
  void stop();
  bool running() const { return thread_.joinable(); }

  // Wakes the worker's wait now, or its next wait if it is not waiting: a nudge is kept until a
  // wait takes it. From any thread.
  void wake();

  enum class Woke { Stop, Nudged, Due };
  // Waits until `deadline_ns` on the worker's clock, a nudge or stop(), and says which came
  // first (stop before a nudge, a nudge before the deadline).
  Woke waitUntil(std::int64_t deadline_ns);
  // Waits for a nudge; false when the worker is to stop.
  bool wait() { return waitUntil(Clock::kNever) != Woke::Stop; }

  Clock& clock() const { return clock_; }

  // Names the calling thread "name", cut to 15 characters; for threads that are not workers
  // (tools' helpers).
  static void nameThisThread(const std::string& name);

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;                // guarded by mutex_
  bool nudged_ = false;              // guarded by mutex_
  std::function<void()> interrupt_;  // owner's thread only
  std::thread thread_;               // owner's thread only
};

}  // namespace engine
