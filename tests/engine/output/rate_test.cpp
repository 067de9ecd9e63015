// The output's rate, on a clock the test steps: thinning a faster source to the format's rate,
// and rate control's pacer, alone and behind the real conversion pipeline. Every count here is
// exact; nothing sleeps.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

// Before Xlib, which defines Status as a macro.
#include "engine/ndi/receiver.h"

#include "engine/core/pipeline.h"
#include "engine/core/x11.h"
#include "engine/output/output.h"
#include "engine/output/pacer.h"
#include "engine/output/rate_thinning.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/manual_clock.h"

namespace engine::test {
namespace {


struct ThinningCase {
  const char* name;
  double sourceRate;       // frames per second the source shows
  double formatRate;       // the format's
  std::int64_t jitter_ns;  // each frame's time moved by +-jitter, alternately
  int frames;              // shown over this many source frames
  int kept;                // how many the thinning keeps
  int longestRun;          // the most source frames between two kept ones, plus one
};

void PrintTo(const ThinningCase& c, std::ostream* os) {
  *os << c.name;
}

class ThinningSlots : public ::testing::TestWithParam<ThinningCase> {};

TEST_P(ThinningSlots, KeepsTheFirstFrameOfEverySlot) {
  const ThinningCase& c = GetParam();
  RateThinning thinning;
  thinning.setPeriod(c.formatRate > 0 ? std::llround(kSecond_ns / c.formatRate) : 0);
  const auto sourcePeriod_ns = std::llround(kSecond_ns / c.sourceRate);
  const std::int64_t start_ns = 5 * kSecond_ns;
  std::vector<int> kept;
  for (int i = 0; i < c.frames; ++i) {
    const std::int64_t t = start_ns + i * sourcePeriod_ns + (i % 2 ? c.jitter_ns : -c.jitter_ns);
    if (thinning.take(t, sourcePeriod_ns)) kept.push_back(i);
  }
  EXPECT_EQ(int(kept.size()), c.kept);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), 0) << "the first frame goes at once";
  int longest = 0;
  for (std::size_t i = 1; i < kept.size(); ++i) longest = std::max(longest, kept[i] - kept[i - 1]);
  EXPECT_EQ(longest, c.longestRun);
}

INSTANTIATE_TEST_SUITE_P(Rates, ThinningSlots,
                         ::testing::Values(
                             // Every other frame, none closer than a period less a source frame.
                             ThinningCase{"60to30", 60, 30, 0, 120, 60, 2},
                             ThinningCase{"60to30_jitter2ms", 60, 30, 2'000'000, 120, 60, 2},
                             ThinningCase{"59_94to29_97", 60000.0 / 1001, 30000.0 / 1001, 0, 120,
                                          60, 2},
                             // 25 of 60 a second: two or three source frames apart, never more.
                             ThinningCase{"60to25", 60, 25, 0, 120, 50, 3},
                             // The same rate, or a slower source: every frame, even with jitter.
                             ThinningCase{"60to60_jitter3ms", 60, 60, 3'000'000, 120, 120, 1},
                             ThinningCase{"30to60", 30, 60, 0, 60, 60, 1},
                             // Rate control sets the rate instead: nothing is thinned.
                             ThinningCase{"rate_control", 60, 0, 0, 60, 60, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThinningRestart, AFrameFromBeforeTheSlotsStartsThemAgain) {
  RateThinning thinning;
  thinning.setPeriod(kSecond_ns / 30);
  const std::int64_t p = kSecond_ns / 60;
  EXPECT_TRUE(thinning.take(100 * p, p));
  EXPECT_FALSE(thinning.take(101 * p, p));
  // The source started again with earlier times: its first frame goes at once.
  EXPECT_TRUE(thinning.take(10 * p, p));
  EXPECT_FALSE(thinning.take(11 * p, p));
  EXPECT_TRUE(thinning.take(12 * p, p));
}

// What a pacer delivered, in order.
class Deliveries {
 public:
  Pacer::Deliver deliver() {
    return [this](const BufferRef& buffer, const CapsRef&, std::int64_t t) {
      std::lock_guard lock(mutex_);
      buffers_.push_back(buffer.get());
      times_.push_back(t);
    };
  }
  std::vector<GstBuffer*> buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::vector<std::int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<GstBuffer*> buffers_;
  std::vector<std::int64_t> times_;
};

BufferRef newBuffer() {
  return BufferRef::adopt(gst_buffer_new());
}

TEST(Pacer, TicksAtThePeriodRepeatingAndDroppingAsFramesCome) {
  ASSERT_TRUE(initGStreamer());
  ManualClock clock;
  const std::int64_t start_ns = clock.now_ns();
  constexpr auto period = std::chrono::milliseconds(40);
  Deliveries got;
  Pacer pacer(clock);
  pacer.start(std::chrono::nanoseconds(period).count(), got.deliver());
  ASSERT_TRUE(clock.waitForSleepers(1));

  // Nothing to show yet: a tick delivers nothing.
  clock.advance(period);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(got.times().empty());

  BufferRef a = newBuffer(), b = newBuffer(), c = newBuffer();
  pacer.offer(a, {});
  clock.advance(period);  // a
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(period);  // a again, no new frame
  ASSERT_TRUE(clock.waitForSleepers(1));
  pacer.offer(b, {});
  pacer.offer(c, {});         // b is replaced before a tick took it
  clock.advance(period / 2);  // not due yet
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(got.times().size(), 2u);
  clock.advance(period / 2);  // c
  ASSERT_TRUE(clock.waitForSleepers(1));

  EXPECT_EQ(got.buffers(), (std::vector<GstBuffer*>{a.get(), a.get(), c.get()}));
  const std::int64_t p = std::chrono::nanoseconds(period).count();
  EXPECT_EQ(got.times(),
            (std::vector<std::int64_t>{start_ns + 2 * p, start_ns + 3 * p, start_ns + 4 * p}));
  EXPECT_EQ(pacer.repeated(), 1);
  EXPECT_EQ(pacer.dropped(), 1);
}

TEST(Pacer, ANewPeriodStartsTheScheduleAndAStallDoesNotBurst) {
  ASSERT_TRUE(initGStreamer());
  ManualClock clock;
  Deliveries got;
  Pacer pacer(clock);
  pacer.start(kSecond_ns / 25, got.deliver());
  ASSERT_TRUE(clock.waitForSleepers(1));
  pacer.offer(newBuffer(), {});
  clock.advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(clock.waitForSleepers(1));

  // 60 fps from now: the first tick is one new period later, not at the old schedule's 40 ms.
  const std::uint64_t begun = clock.waitsBegun();
  pacer.setPeriod(kSecond_ns / 60);
  ASSERT_TRUE(clock.waitForSleepers(1, begun));
  const std::int64_t changed_ns = clock.now_ns();
  clock.advance(std::chrono::nanoseconds(kSecond_ns / 60));
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_EQ(got.times(), (std::vector<std::int64_t>{changed_ns + kSecond_ns / 60}));

  // A second with no tick taken (a stalled machine) gives one delivery, not sixty.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(got.times().size(), 2u);
  const std::int64_t afterStall_ns = clock.now_ns();
  clock.advance(std::chrono::nanoseconds(kSecond_ns / 60));
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_EQ(got.times().size(), 3u);
  EXPECT_EQ(got.times().back(), afterStall_ns + kSecond_ns / 60);
}

// Rate control switched off while a frame is on its way: a stopped pacer refuses it and does
// not keep it, so the caller can deliver it; one waiting for a tick at the stop is counted.
TEST(Pacer, AStoppedPacerRefusesFramesAndHoldsNone) {
  ASSERT_TRUE(initGStreamer());
  ManualClock clock;
  Deliveries got;
  Pacer pacer(clock);
  BufferRef early = newBuffer();
  EXPECT_FALSE(pacer.offer(early, {}));  // never started
  pacer.start(kSecond_ns / 25, got.deliver());
  ASSERT_TRUE(clock.waitForSleepers(1));
  BufferRef waiting = newBuffer();
  EXPECT_TRUE(pacer.offer(waiting, {}));
  pacer.stop();
  EXPECT_EQ(pacer.dropped(), 1);
  BufferRef late = newBuffer();
  EXPECT_FALSE(pacer.offer(late, {}));
  for (const BufferRef* b : {&early, &waiting, &late})
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(b->get()), 1);
  EXPECT_TRUE(got.times().empty());
}

// A BGRx frame of the size the NDI tests send.
VideoFrame smallFrame(std::int64_t timestamp_ns) {
  static const CapsRef caps = CapsRef::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, 320, "height",
      G_TYPE_INT, 180, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr));
  return {BufferRef::adopt(gst_buffer_new_allocate(nullptr, 320 * 180 * 4, nullptr)), caps, 320,
          180, timestamp_ns};
}

// The port in a sender's state ("listening on 127.0.0.1:5961 as ..."), or 0.
std::uint16_t portIn(const std::string& state) {
  const auto colon = state.find(':');
  return colon == std::string::npos ? 0 : std::uint16_t(std::atoi(state.c_str() + colon + 1));
}

// Renaming the NDI output renames the running sender: the receiver stays connected and keeps
// getting pictures, on the same port.
TEST(NdiOutput, ARenameKeepsTheReceiversAndThePort) {
  setenv("LUMAVEX_NDI_BIND", "127.0.0.1", 1);
  setenv("LUMAVEX_NDI_PUBLISH", "0", 1);
  ASSERT_TRUE(initGStreamer());
  FrameHub published;
  engine::Output output(published, systemClock());
  OutputSettings settings;
  settings.ndiName = "before";
  settings.video = {320, 180, 30, 1};
  std::string why;
  ASSERT_TRUE(output.start(settings, &why)) << why;
  const std::string before = output.deviceState();
  const std::uint16_t port = portIn(before.substr(before.find("listening on")));
  ASSERT_NE(port, 0) << before;

  ndi::ReceiverConfig config;
  config.port = port;
  ndi::Receiver receiver(config, systemClock());
  ASSERT_TRUE(receiver.start(&why)) << why;
  auto picturesArrive = [&] {
    const std::int64_t seen = receiver.stats().videoFrames;
    return eventually([&] {
      output.inputSink()->onVideo(smallFrame(systemClock().now_ns()));
      return receiver.stats().videoFrames > seen;
    });
  };
  ASSERT_TRUE(picturesArrive()) << receiver.stats().lastError;

  output.setNdiName("after");
  const std::string after = output.deviceState();
  EXPECT_NE(after.find("(after)"), std::string::npos) << after;
  EXPECT_EQ(portIn(after.substr(after.find("listening on"))), port) << after;
  EXPECT_TRUE(picturesArrive()) << receiver.stats().lastError;
  EXPECT_TRUE(receiver.stats().connected) << receiver.stats().lastError;
  EXPECT_EQ(output.counters().receivers, 1);
  receiver.stop();
  output.stop();
}

// Rate control behind the real conversion pipeline and the NDI device: frames shown by a
// source at its rate, ticks at the format's, all on the test's clock.
struct PacingCase {
  int captureRate;
  int outputRate;
};

void PrintTo(const PacingCase& c, std::ostream* os) {
  *os << c.captureRate << " fps to " << c.outputRate << " fps";
}

class RateControl : public ::testing::TestWithParam<PacingCase> {
 protected:
  void SetUp() override {
    setenv("LUMAVEX_NDI_BIND", "127.0.0.1", 1);
    setenv("LUMAVEX_NDI_PUBLISH", "0", 1);
    ASSERT_TRUE(initGStreamer());
  }
};

TEST_P(RateControl, DeliversOneFramePerTickOfTheFormatsRate) {
  const PacingCase& c = GetParam();
  ManualClock clock;
  FrameHub published;
  auto tap = std::make_shared<FrameTap>();
  published.add(tap);
  Output output(published, clock);
  OutputSettings settings;
  settings.ndiName = "rate control test";
  settings.video = {320, 180, c.outputRate, 1};
  settings.rateControl = true;
  std::string why;
  ASSERT_TRUE(output.start(settings, &why)) << why;
  // Everything on the clock is idle: the pacer, and the NDI sender's accept and encode threads.
  const auto idle = [&] { return clock.waitForSleepers(3); };
  ASSERT_TRUE(idle());

  auto caps = CapsRef::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, 320, "height",
      G_TYPE_INT, 180, "framerate", GST_TYPE_FRACTION, c.captureRate, 1, nullptr));
  const std::int64_t start_ns = clock.now_ns();
  const std::int64_t framePeriod = kSecond_ns / c.captureRate;
  const std::int64_t tickPeriod = kSecond_ns / c.outputRate;
  // One second of the source's frames and the format's ticks, in the order they fall.
  int frames = 0, ticks = 0, repeats = 0, drops = 0;
  bool fresh = false, any = false;
  while (true) {
    const std::int64_t nextFrame = start_ns + frames * framePeriod;
    const std::int64_t nextTick = start_ns + (ticks + 1) * tickPeriod;
    if (std::min(nextFrame, nextTick) >= start_ns + kSecond_ns) break;
    clock.advance(std::chrono::nanoseconds(std::min(nextFrame, nextTick) - clock.now_ns()));
    if (nextFrame < nextTick) {
      VideoFrame frame{BufferRef::adopt(gst_buffer_new_allocate(nullptr, 320 * 180 * 4, nullptr)),
                       caps, 320, 180, nextFrame};
      const std::int64_t converted = output.counters().framesConverted;
      output.inputSink()->onVideo(frame);
      // Into the pacer's slot before the next tick (the conversion runs on its own thread).
      ASSERT_TRUE(eventually([&] { return output.counters().framesConverted > converted; }))
          << "frame " << frames << " was not converted";
      if (fresh) ++drops;
      fresh = any = true;
      ++frames;
    } else {
      ASSERT_TRUE(idle());
      if (any && !fresh) ++repeats;
      fresh = false;
      ++ticks;
      ASSERT_EQ(tap->video().frames, ticks) << "tick " << ticks;
      EXPECT_EQ(tap->video().timestamps_ns.back(), nextTick);
    }
  }
  EXPECT_EQ(ticks, (kSecond_ns - 1) / tickPeriod);
  const OutputCounters counters = output.counters();
  EXPECT_EQ(counters.framesDelivered, ticks);
  EXPECT_EQ(counters.framesRepeated, repeats);
  EXPECT_EQ(counters.framesDropped, drops);
  if (c.captureRate < c.outputRate)
    EXPECT_GT(repeats, 0);
  else
    EXPECT_GT(drops, 0);
  output.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, RateControl,
                         ::testing::Values(PacingCase{60, 25}, PacingCase{10, 30}),
                         [](const auto& info) {
                           return std::to_string(info.param.captureRate) + "fpsTo" +
                                  std::to_string(info.param.outputRate) + "fps";
                         });

}  // namespace
}  // namespace engine::test
