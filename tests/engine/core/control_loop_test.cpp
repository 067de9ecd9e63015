// The control loop on a clock the test steps: a pass at once for every wish, and one per tick
// of its clock when nothing changes; the finish after the last pass.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// After gtest: Xlib's macros (None, Status) clash with its names.
#include "engine/core/control_loop.h"
#include "tests/engine/manual_clock.h"

namespace engine::test {
namespace {

using namespace std::chrono_literals;

TEST(ControlLoop, PassesAtOnceForAWishAndOnEveryTickOfItsClock) {
  struct Wanted {
    int n = 0;
  };
  ManualClock clock;
  ControlLoop<Wanted> loop(Wanted{}, clock);
  std::mutex mutex;
  std::vector<int> passes;  // what each pass saw wanted
  int finishes = 0;
  loop.start(
      "lvx-test-ctl",
      [&](Display*, const Wanted& wanted) {
        std::lock_guard lock(mutex);
        passes.push_back(wanted.n);
      },
      [&] { ++finishes; });
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return passes;
  };
  // Changes the wish and waits for the pass it brings about.
  const auto wish = [&](int n) {
    const std::uint64_t begun = clock.waitsBegun();
    loop.want([n](Wanted& w) { w.n = n; });
    return clock.waitForSleepers(1, begun);
  };
  ASSERT_TRUE(clock.waitForSleepers(1));

  ASSERT_TRUE(wish(1));
  // A tick is due a whole tick after the last pass: nothing passes before it, so the next
  // wish's pass is the only one in between.
  clock.advance(ControlLoop<Wanted>::kTick - 1ms);
  ASSERT_TRUE(wish(2));
  clock.advance(ControlLoop<Wanted>::kTick - 1ms);
  ASSERT_TRUE(wish(3));
  const std::uint64_t begun = clock.waitsBegun();
  clock.advance(ControlLoop<Wanted>::kTick);
  ASSERT_TRUE(clock.waitForSleepers(1, begun));
  EXPECT_EQ(seen(), (std::vector<int>{1, 2, 3, 3}));

  loop.stop();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(seen().size(), 4u) << "no pass after stop";
}

}  // namespace
}  // namespace engine::test
