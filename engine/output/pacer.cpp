/*
 * A one-frame mailbox between the conversion and the pacer's worker. offer() overwrites the slot,
 * and each tick of run() copies the slot out under slotMutex_ and delivers it outside that lock.
 * open_ decides whether offers are taken.
 */
#include "engine/output/pacer.h"

namespace engine {

void Pacer::start(std::int64_t period_ns, Deliver deliver) {
  // A second start() first stops the running worker and clears the slot.
  stop();
  period_ns_ = period_ns;
  deliver_ = std::move(deliver);
  {
    std::lock_guard lock(slotMutex_);
    open_ = true;
  }
  worker_.start("lvx-rnd-pace", [this] { run(); });
}

void Pacer::stop() {
  {
    std::lock_guard lock(slotMutex_);
    // open_ is cleared before the worker is joined, so offers arriving during shutdown are
    // refused.
    open_ = false;
  }
  worker_.stop();
  std::lock_guard lock(slotMutex_);
  if (slotFresh_) ++dropped_;
  slotBuffer_.reset();
  slotCaps_.reset();
  slotFresh_ = false;
}

void Pacer::setPeriod(std::int64_t period_ns) {
  if (period_ns_.exchange(period_ns) != period_ns) worker_.wake();
}

bool Pacer::offer(BufferRef buffer, CapsRef caps) {
  std::lock_guard lock(slotMutex_);
  if (!open_) return false;
  if (slotFresh_) ++dropped_;  // the tick never took it
  slotBuffer_ = std::move(buffer);
  slotCaps_ = std::move(caps);
  slotFresh_ = true;
  return true;
}

void Pacer::run() {
  const Clock& clock = worker_.clock();
  std::int64_t next_ns = clock.now_ns();
  for (;;) {
    const std::int64_t period_ns = period_ns_.load();
    next_ns += period_ns;
    const Worker::Woke woke = worker_.waitUntil(next_ns);
    if (woke == Worker::Woke::Stop) return;
    const std::int64_t now_ns = clock.now_ns();
    if (woke == Worker::Woke::Nudged) {  // a new period: its schedule starts now
      next_ns = now_ns;
      continue;
    }
    // With a 20 ms period, a tick 100 ms late (over 80 ms) resets next_ns to now, so no burst of
    // five catch-up ticks follows.
    if (now_ns - next_ns > period_ns * 4) next_ns = now_ns;
    BufferRef buffer;
    CapsRef caps;
    {
      std::lock_guard lock(slotMutex_);
      // Nothing has been offered yet, so this tick delivers nothing.
      if (!slotBuffer_) continue;
      if (!slotFresh_) ++repeated_;
      slotFresh_ = false;
      buffer = slotBuffer_;
      caps = slotCaps_;
    }
    // Delivered outside the lock so offer() never waits on a draw or send; the timestamp is the
    // tick's time, not the frame's.
    deliver_(buffer, caps, now_ns);
  }
}

}  // namespace engine
