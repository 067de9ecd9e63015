// How each engine object does its work: the application's calls record what is wanted and
// return at once; a control thread of the object's own makes the devices match that record,
// after every change and at least every kTick, so that a device that failed is tried again and
// a monitor that went away is noticed. No call of the application waits for a device. The
// ticks come from the engine's clock, so a test that stands in a clock of its own steps them.
//
// Threads: want() and wanted() from any thread. The passes and the finish run on the control
// thread (a Worker), which has an X connection of its own for them.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "engine/core/worker.h"
#include "engine/core/x11.h"

namespace engine {

template <class Wanted>
class ControlLoop {
 public:
  static constexpr std::chrono::milliseconds kTick{250};
  // Makes things match `wanted`; `display` is null when there is no X display.
  using Pass = std::function<void(Display* display, const Wanted& wanted)>;

  // Ticks and waits on `clock`.
  ControlLoop(Wanted initial, Clock& clock) : wanted_(std::move(initial)), worker_(clock) {}
  ~ControlLoop() { stop(); }
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // Starts the thread, named `name`. `finish` runs on it after the last pass, to stop what the
  // passes started.
  void start(std::string name, Pass pass, std::function<void()> finish) {
    worker_.start(std::move(name), [this, pass = std::move(pass), finish = std::move(finish)] {
      run(pass);
      finish();
    });
  }

  // Ends the thread after its current pass and waits for it. An object calls it first in its
  // destructor, while the members its passes use are still there.
  void stop() { worker_.stop(); }

  // Changes what is wanted with `change(Wanted&)`, and wakes the thread.
  template <class Change>
  void want(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      change(wanted_);
    }
    worker_.wake();
  }

  Wanted wanted() const {
    std::lock_guard lock(mutex_);
    return wanted_;
  }

 private:
  void run(const Pass& pass) {
    DisplayHandle display = openDisplay();
    const std::int64_t tick_ns = std::chrono::nanoseconds(kTick).count();
    while (worker_.waitUntil(worker_.clock().now_ns() + tick_ns) != Worker::Woke::Stop)
      pass(display.get(), wanted());
  }

  mutable std::mutex mutex_;
  Wanted wanted_;  // guarded by mutex_
  Worker worker_;
};

}  // namespace engine
