/*
 * Runs one named thread per Worker and lets it sleep on the engine's clock until a deadline, a
 * nudge or a stop request; both flags sit under one mutex and are signalled through one condition
 * variable.
 */
#include "engine/core/worker.h"

#include <pthread.h>

namespace engine {

void Worker::start(std::string name, std::function<void()> body, std::function<void()> interrupt) {
  stop();
  {
    std::lock_guard lock(mutex_);
    stop_ = false;  // a nudge given before the start is kept for the first wait
  }
  interrupt_ = std::move(interrupt);
  thread_ = std::thread([name = std::move(name), body = std::move(body)] {
    nameThisThread(name);
    body();
  });
}

void Worker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (interrupt_) interrupt_();
  thread_.join();
}

void Worker::wake() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  wake_.notify_all();
}

Worker::Woke Worker::waitUntil(std::int64_t deadline_ns) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, so a nudge or a stop set before the wait began ends
  // it at once instead of being lost.
  clock_.waitUntil(lock, wake_, deadline_ns, [this] { return stop_ || nudged_; });
  if (stop_) return Woke::Stop;
  if (nudged_) {
    nudged_ = false;
    return Woke::Nudged;
  }
  return Woke::Due;
}

void Worker::nameThisThread(const std::string& name) {
  // Linux keeps at most 15 characters of a thread's name and refuses a longer one, hence the cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace engine
