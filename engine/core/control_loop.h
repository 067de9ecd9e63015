// How each engine object does its work: the application's calls record what is wanted and
// return at once; a control thread of the object's own makes the devices match that record,
// after every change and at least every kTick, so that a device that failed is tried again and
// a monitor that went away is noticed. No call of the application waits for a device.
//
// Threads: want() and wanted() from any thread. The passes and the finish run on the control
// thread, which has an X connection of its own for them.
#pragma once

#include <X11/Xlib.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/core/x11.h"

namespace engine {

template <class Wanted>
class ControlLoop {
 public:
  static constexpr std::chrono::milliseconds kTick{250};
  // Makes things match `wanted`; `display` is null when there is no X display.
  using Pass = std::function<void(Display* display, const Wanted& wanted)>;

  explicit ControlLoop(Wanted initial = {}) : wanted_(std::move(initial)) {}
  ~ControlLoop() { stop(); }
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // Starts the thread, named `name` (15 characters at most). `finish` runs on it after the
  // last pass, to stop what the passes started.
  void start(const char* name, Pass pass, std::function<void()> finish) {
    thread_ = std::thread([this, name, pass = std::move(pass), finish = std::move(finish)] {
      pthread_setname_np(pthread_self(), name);
      run(pass);
      finish();
    });
  }

  // Ends the thread after its current pass and waits for it. An object calls it first in its
  // destructor, while the members its passes use are still there.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Changes what is wanted with `change(Wanted&)`, and wakes the thread.
  template <class Change>
  void want(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      change(wanted_);
      changed_ = true;
    }
    wake_.notify_all();
  }

  Wanted wanted() const {
    std::lock_guard lock(mutex_);
    return wanted_;
  }

 private:
  void run(const Pass& pass) {
    DisplayHandle display = openDisplay();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kTick, [this] { return stopping_ || changed_; });
      if (stopping_) break;
      changed_ = false;
      Wanted wanted = wanted_;
      lock.unlock();
      pass(display.get(), wanted);
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Wanted wanted_;          // guarded by mutex_
  bool changed_ = false;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace engine
