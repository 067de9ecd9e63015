// Workers: what a wait says when a nudge, its deadline and a stop come together or before it
// began, and a body that blocks outside the waits being brought back by its interrupt.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <vector>

#include "engine/core/worker.h"
#include "tests/engine/manual_clock.h"

namespace engine {
void PrintTo(Worker::Woke woke, std::ostream* out) {
  *out << (woke == Worker::Woke::Stop ? "Stop" : woke == Worker::Woke::Nudged ? "Nudged" : "Due");
}
}  // namespace engine

namespace engine::test {
namespace {

using namespace std::chrono_literals;
using Woke = Worker::Woke;

// Holds a worker's body back until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// What a body's waits said, in order.
class Results {
 public:
  void add(Woke woke) {
    {
      std::lock_guard lock(mutex_);
      results_.push_back(woke);
    }
    added_.notify_all();
  }
  // Waits until there are `count` (20 s at most, a hang guard).
  void waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, 20s, [&] { return results_.size() >= count; });
  }
  std::vector<Woke> all() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<Woke> results_;
};

// What the test does to the worker, in order. Until the body sleeps, it is held back before its
// first wait, so that what comes is there when that wait begins.
enum class Event { WakeBeforeStart, Wake, PassDeadline, StopWorker, BodySleeps };
using enum Event;
using enum Worker::Woke;

struct WaitCase {
  const char* name;
  std::vector<Event> events;
  // What the first wait says and, unless that was Stop, the next one, a wait for a nudge alone
  // that the test ends with stop(): a nudge is taken by one wait.
  std::vector<Woke> expected;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

class WorkerWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WorkerWait, SaysWhatCameFirstInItsOrder) {
  const WaitCase& c = GetParam();
  ManualClock clock;
  Worker worker(clock);
  Gate gate;
  Results results;
  const std::int64_t deadline_ns = clock.now_ns() + 1'000'000'000;

  for (Event e : c.events)
    if (e == WakeBeforeStart) worker.wake();
  worker.start(
      "lvx-test-wait",
      [&] {
        gate.pass();
        const Woke first = worker.waitUntil(deadline_ns);
        results.add(first);
        if (first != Stop) results.add(worker.waitUntil(Clock::kNever));
      },
      [&] { gate.open(); });
  bool stopped = false;
  for (Event e : c.events) {
    if (e == Wake) worker.wake();
    if (e == PassDeadline) clock.advance(2s);
    if (e == StopWorker) {
      worker.stop();
      stopped = true;
    }
    if (e == BodySleeps) {
      gate.open();
      ASSERT_TRUE(clock.waitForSleepers(1));
    }
  }
  gate.open();
  if (!stopped) {
    // The second wait has begun and sleeps; it cannot have ended before the stop below.
    EXPECT_TRUE(clock.waitForSleepers(1, 1));
    worker.stop();
  }
  // The body has ended: stop() joined it.
  EXPECT_EQ(results.all(), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, WorkerWait, ::testing::Values(
    WaitCase{"DeadlineWhileWaiting",      {BodySleeps, PassDeadline},           {Due, Stop}},
    WaitCase{"NudgeWhileWaiting",         {BodySleeps, Wake},                   {Nudged, Stop}},
    WaitCase{"StopWhileWaiting",          {BodySleeps, StopWorker},             {Stop}},
    WaitCase{"NudgeBeforeStart",          {WakeBeforeStart},                    {Nudged, Stop}},
    WaitCase{"NudgeBeforeTheFirstWait",   {Wake},                               {Nudged, Stop}},
    WaitCase{"TwoNudgesAreOne",           {Wake, Wake},                         {Nudged, Stop}},
    WaitCase{"DeadlinePassedBefore",      {PassDeadline},                       {Due, Stop}},
    WaitCase{"NudgeBeatsDeadline",        {PassDeadline, Wake},                 {Nudged, Stop}},
    WaitCase{"StopBeforeAnyNudge",        {StopWorker},                         {Stop}},
    WaitCase{"StopBeatsNudge",            {Wake, StopWorker},                   {Stop}},
    WaitCase{"StopBeatsNudgeBeforeStart", {WakeBeforeStart, StopWorker},        {Stop}},
    WaitCase{"StopBeatsAll",              {PassDeadline, Wake, StopWorker},     {Stop}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A body blocked in poll() comes back through its interrupt, which stop() calls only after it
// asked the body to stop: the interrupt lets the body look before it returns, and the body's
// wait already says Stop.
TEST(Worker, StopInterruptsABodyThatBlocksElsewhere) {
  ManualClock clock;
  Worker worker(clock);
  const int event = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  Results results;
  int polled = -1;
  worker.start(
      "lvx-test-blocked",
      [&] {
        pollfd p{event, POLLIN, 0};
        polled = ::poll(&p, 1, -1);
        results.add(worker.waitUntil(clock.now_ns()));
      },
      [&] {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(event, &one, sizeof one), ssize_t(sizeof one));
        results.waitFor(1);
      });
  worker.stop();
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(polled, 1);
  EXPECT_EQ(results.all(), std::vector<Woke>{Stop});

  // Started again, the worker runs a new body whose waits are not told to stop.
  worker.start("lvx-test-again", [&] { results.add(worker.waitUntil(clock.now_ns())); });
  results.waitFor(2);
  worker.stop();
  EXPECT_EQ(results.all(), (std::vector<Woke>{Stop, Due}));
  ::close(event);
}

}  // namespace
}  // namespace engine::test
