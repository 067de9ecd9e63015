// Rate control: delivers the output's frames at the format's rate on the engine's clock
// (clock.h). Each tick hands on the newest converted frame, or the last one again when none came
// since (a repeat); a frame that a newer one replaced before a tick took it is dropped. After a
// stall of more than a few periods the schedule starts afresh rather than bursting.
//
// Threads: offer() on the conversion's streaming thread; the "lvx-rnd-pace" worker delivers;
// start(), stop() and setPeriod() on the renderer's control thread. The pacer runs only while
// rate control is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/core/clock.h"
#include "engine/core/gst_ref.h"
#include "engine/core/worker.h"

namespace engine {

class Pacer {
 public:
  // Called on the pacer's thread with the frame and the tick's time.
  using Deliver =
      std::function<void(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns)>;

  explicit Pacer(Clock& clock) : worker_(clock) {}
  ~Pacer() { stop(); }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Ticks every `period_ns` from one period after now, delivering through `deliver`.
  void start(std::int64_t period_ns, Deliver deliver);
  // Stops ticking and forgets the waiting frame (counted as dropped if no tick took it).
  void stop();
  bool running() const { return worker_.running(); }
  // A new period, which starts the schedule afresh from now.
  void setPeriod(std::int64_t period_ns);

  // The newest frame, for the next tick; false, and the frame not kept, when the pacer is not
  // running (rate control was just switched off): the caller then delivers it itself.
  bool offer(BufferRef buffer, CapsRef caps);

  std::int64_t repeated() const { return repeated_.load(); }
  std::int64_t dropped() const { return dropped_.load(); }

 private:
  void run();

  Worker worker_;    // "lvx-rnd-pace"
  Deliver deliver_;  // set before the worker starts
  std::atomic<std::int64_t> period_ns_{0};

  std::mutex slotMutex_;
  BufferRef slotBuffer_;    // guarded by slotMutex_
  CapsRef slotCaps_;        // guarded by slotMutex_
  bool slotFresh_ = false;  // guarded by slotMutex_: not delivered yet
  bool open_ = false;       // guarded by slotMutex_: offers are taken (between start and stop)

  std::atomic<std::int64_t> repeated_{0};
  std::atomic<std::int64_t> dropped_{0};
};

}  // namespace engine
