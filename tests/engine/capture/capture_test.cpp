// The capture source on a real two-monitor X server and a real sound server: which monitor it
// captures, how it follows the monitors, its preview, and the loopback.
#include "tests/engine/engine_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "engine/capture/screen_capture.h"
#include "engine/core/pipeline.h"
#include "engine/core/x11.h"
#include "tests/engine/manual_clock.h"

namespace engine::test {
namespace {

using lumavex::test::PictureWindow;
using Loopback = SoundFeed::Loopback;
using lumavex::test::Tone;

constexpr Rgb kMonitorOneColour{200, 120, 20};

class Capture : public EngineTest {
 protected:
  void SetUp() override {
    startServers(true);
    // Monitor 1 is one colour, monitor 2 shows the quadrant picture.
    plain_ = std::make_unique<PictureWindow>(x_->display(), 0, 0, 1280, 720, kMonitorOneColour);
    picture_ = std::make_unique<PictureWindow>(x_->display(), 1280, 0, 1280, 720);
    source_ = createSource();
    ASSERT_EQ(source_->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0), com::S_OK);
    frames_ = tap(source_);
  }

  std::unique_ptr<PictureWindow> plain_, picture_;
  com::Ref<media::IMDeviceChooser> source_;
  std::shared_ptr<FrameTap> frames_;
};

TEST_F(Capture, ScreenIndexPicksTheMonitorOnTheRunningSource) {
  start(source_, source_.get());
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, kMonitorOneColour)) << state(source_);
  set(source_, u"device::capture.screen_index", u"1");
  EXPECT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);
  const CaptureStatus now = sourceStatus(source_);
  EXPECT_EQ(now.screen.phase, Phase::Running) << now.text();
  EXPECT_EQ(now.screen.monitorNumber, 2);
  ASSERT_TRUE(now.screen.monitor);
  EXPECT_EQ(now.screen.monitor->x, 1280);
  set(source_, u"device::capture.screen_index", u"0");
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, kMonitorOneColour)) << state(source_);
}

TEST_F(Capture, MissingMonitorFallsBackToThePrimaryAndReturns) {
  set(source_, u"device::capture.screen_index", u"1");
  start(source_, source_.get());
  ASSERT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);

  ASSERT_TRUE(x_->switchOutputOff("DUMMY1"));
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, kMonitorOneColour)) << state(source_);
  EXPECT_TRUE(eventually([&] { return sourceStatus(source_).screen.missingMonitor == 2; }))
      << state(source_);

  ASSERT_TRUE(x_->setOutputMode("DUMMY1", 1280, 720));
  EXPECT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);
  EXPECT_EQ(sourceStatus(source_).screen.missingMonitor, 0) << state(source_);

  set(source_, u"device::capture.screen_index", u"7");
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, kMonitorOneColour)) << state(source_);
  EXPECT_TRUE(eventually([&] { return sourceStatus(source_).screen.missingMonitor == 8; }))
      << state(source_);
}

TEST_F(Capture, FollowsAResolutionChange) {
  set(source_, u"device::capture.screen_index", u"1");
  start(source_, source_.get());
  ASSERT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);
  ASSERT_TRUE(x_->setOutputMode("DUMMY1", 1024, 576));
  // The picture window keeps its 1280x720 size, so the smaller monitor shows its top-left part.
  EXPECT_TRUE(eventually([&] {
    auto v = frames_->video();
    return v.last.width == 1024 && v.last.height == 576 &&
           lumavex::test::near(pixelAt(v.last, 100, 100), lumavex::test::kQuadrantColours[0]);
  })) << state(source_);
  EXPECT_EQ(sourceStatus(source_).screen.monitor.value_or(Monitor{}).width, 1024) << state(source_);
}

TEST_F(Capture, PreviewDrawsTheCaptureIntoTheWindowAndFollowsAResize) {
  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  // The preview window sits on monitor 1, whose capture is not what is previewed.
  Window window = lumavex::test::createPlainWindow(d, 100, 100, 320, 180);
  auto preview = source_.query<media::IMPreviewControl>();
  ASSERT_EQ(preview->BindPreviewWindow(0, window), com::S_OK);
  ASSERT_EQ(preview->EnablePreview(0, 0, 1), com::S_OK);
  set(source_, u"device::capture.screen_index", u"1");
  start(source_, source_.get());

  auto showsPictureIn = [&](int width, int height) {
    // The picture fits the window with its shape kept, centred.
    double scale = std::min(width / 1280.0, height / 720.0);
    int pw = int(1280 * scale), ph = int(720 * scale);
    int left = (width - pw) / 2, top = (height - ph) / 2;
    return eventually([&] {
      auto image = lumavex::test::readImage(x_->display(), window, 0, 0, width, height);
      if (image.width != width) return false;
      for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        int x = pw * fx / 4, y = ph * fy / 4;
        if (!lumavex::test::near(image.at(left + x, top + y),
                                 lumavex::test::quadrantColourAt(x, y, pw, ph)))
          return false;
      }
      // Outside the picture the window stays black.
      if (top > 4 && !lumavex::test::near(image.at(width / 2, top / 2), {0, 0, 0}, 10))
        return false;
      return true;
    });
  };
  EXPECT_TRUE(showsPictureIn(320, 180)) << state(source_);

  lumavex::test::resizeWindow(d, window, 480, 400);
  ASSERT_EQ(preview->BindPreviewWindow(0, window), com::S_OK);
  EXPECT_TRUE(showsPictureIn(480, 400)) << state(source_);
  EXPECT_EQ(sourceStatus(source_).previewWidth, 480) << state(source_);
  EXPECT_EQ(sourceStatus(source_).previewHeight, 270) << state(source_);

  // Switched off, the preview lets go of the window.
  ASSERT_EQ(preview->EnablePreview(0, 1, 0), com::S_OK);
  EXPECT_TRUE(eventually([&] { return sourceStatus(source_).previewWidth == 0; }));
  XDestroyWindow(d, window);
  XCloseDisplay(d);
}

TEST_F(Capture, ShowMouseDrawsThePointerIntoTheFrames) {
  set(source_, u"device::capture.screen_index", u"1");
  start(source_, source_.get());
  ASSERT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);
  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  // In the middle of monitor 2's top-left quadrant, which is one colour.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1280 + 320, 180);
  XSync(d, False);
  XCloseDisplay(d);
  auto pointerDrawn = [&] {
    auto v = frames_->video();
    if (v.last.width != 1280) return false;
    for (int y = 170; y < 190; ++y)
      for (int x = 310; x < 330; ++x)
        if (!lumavex::test::near(pixelAt(v.last, x, y), lumavex::test::kQuadrantColours[0]))
          return true;
    return false;
  };
  EXPECT_TRUE(eventually(pointerDrawn)) << state(source_);
  set(source_, u"device::capture.show_mouse", u"hide");
  EXPECT_TRUE(eventually([&] { return !pointerDrawn(); })) << state(source_);
}

// Connections that other threads of the process open while capture runs (previews, display
// outputs, the application's own) must neither hang the process nor stop the frames: a grab of
// the server around each frame, with Xlib's process-wide lock taken under it, once did both.
TEST_F(Capture, OtherConnectionsOpeningWhileCapturingHangNothing) {
  set(source_, u"device::capture.screen_index", u"1");
  start(source_, source_.get());
  ASSERT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);

  std::atomic<int> opened{0}, images{0};
  std::thread churn([&] {
    for (auto until = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < until;) {
      Display* d = XOpenDisplay(x_->display().c_str());
      if (!d) continue;
      ++opened;
      if (XImage* image =
              XGetImage(d, DefaultRootWindow(d), 1280 + 10, 10, 64, 64, AllPlanes, ZPixmap)) {
        ++images;
        XDestroyImage(image);
      }
      XCloseDisplay(d);
    }
  });
  // Meanwhile the capture restarts, switching monitors, as the application can make it do.
  int before = frames_->video().frames;
  for (int i = 0; i < 20; ++i) {
    set(source_, u"device::capture.screen_index", i % 2 ? u"1" : u"0");
    std::this_thread::sleep_for(100ms);
  }
  churn.join();  // a hang here is the failure; the test's timeout ends it
  EXPECT_GT(opened.load(), 10);
  EXPECT_EQ(images.load(), opened.load());
  EXPECT_GT(frames_->video().frames, before) << state(source_);
  // And frames go on after it.
  int after = frames_->video().frames;
  EXPECT_TRUE(eventually([&] { return frames_->video().frames > after + 10; })) << state(source_);
  EXPECT_TRUE(showsQuadrants(*frames_, 1280, 720)) << state(source_);
}

// A server that shares no memory with us (one on another machine) is read with XGetImage.
class CaptureWithoutSharedMemory : public EngineTest {
 protected:
  void SetUp() override { startServers(false, false); }
};

TEST_F(CaptureWithoutSharedMemory, CapturesTheMonitorAllTheSame) {
  PictureWindow picture(x_->display(), 0, 0, 1280, 720);
  auto source = createSource();
  auto frames = tap(source);
  start(source, source.get());
  EXPECT_TRUE(showsQuadrants(*frames, 1280, 720)) << state(source);
  int seen = frames->video().frames;
  EXPECT_TRUE(eventually([&] { return frames->video().frames > seen + 10; })) << state(source);
}

TEST_F(Capture, LoopbackCarriesWhatTheDefaultOutputPlays) {
  ASSERT_EQ(source_->ChooseDevice(u"ext_audio", u"PC Sounds (Loopback)", 0), com::S_OK);
  start(source_, source_.get());
  Tone tone(1000);
  ASSERT_TRUE(eventually([&] { return sourceStatus(source_).sound == Loopback::Running; }))
      << state(source_);
  EXPECT_TRUE(hears(*frames_, 1000)) << state(source_);

  // Without external audio the blocks go on, silent.
  ASSERT_EQ(source_->ChooseDevice(u"ext_audio", u"<No External Audio>", 0), com::S_OK);
  ASSERT_TRUE(eventually([&] { return sourceStatus(source_).sound == Loopback::Off; }));
  EXPECT_TRUE(hears(*frames_, 0)) << state(source_);
}

TEST_F(Capture, SoundServerGoneGivesSilenceThenSoundAgain) {
  ASSERT_EQ(source_->ChooseDevice(u"ext_audio", u"PC Sounds (Loopback)", 0), com::S_OK);
  start(source_, source_.get());
  ASSERT_TRUE(eventually([&] { return sourceStatus(source_).sound == Loopback::Running; }))
      << state(source_);

  const auto count = [](const char* folder) {
    return std::distance(std::filesystem::directory_iterator(folder),
                         std::filesystem::directory_iterator());
  };
  const auto descriptors = count("/proc/self/fd"), threads = count("/proc/self/task");

  sound_->stop();
  EXPECT_TRUE(eventually([&] { return sourceStatus(source_).sound == Loopback::Unreachable; }))
      << state(source_);
  // Each attempt to reach the server must leave nothing behind.
  EXPECT_TRUE(eventually([&] { return sourceStatus(source_).soundAttempts >= 5; }, 20s))
      << state(source_);
  EXPECT_LE(count("/proc/self/fd"), descriptors);
  EXPECT_LE(count("/proc/self/task"), threads);
  frames_->clear();
  // Sound keeps coming (as silence) while the server is away.
  EXPECT_TRUE(eventually([&] { return frames_->samples().size() >= 9600; }));
  auto silence = frames_->samples();
  EXPECT_EQ(lumavex::test::rms(silence.data(), silence.size()), 0.0);

  sound_->restart();
  Tone tone(440);
  EXPECT_TRUE(eventually([&] { return sourceStatus(source_).sound == Loopback::Running; }))
      << state(source_);
  EXPECT_TRUE(hears(*frames_, 440)) << state(source_);
}

// The screen's grab on the test's clock: a frame at each period, stamped with the clock's time,
// and a late wake-up that skips the slots it missed and counts them.
class CapturePacing : public EngineTest {};

TEST_F(CapturePacing, GrabsOnceAPeriodAndCountsTheSlotsALateWakeUpMissed) {
  startServers(false);
  ASSERT_TRUE(initGStreamer());
  ManualClock clock;
  FrameHub hub;
  auto frames = std::make_shared<FrameTap>();
  hub.add(frames);
  ObjectLog log("capture source");
  ScreenCapture capture(hub, clock, log);
  CaptureConfig config;
  {
    DisplayHandle display = openDisplay();
    const std::vector<Monitor> monitors = listMonitors(display.get());
    ASSERT_FALSE(monitors.empty());
    config.monitor = monitors.front();
  }
  config.framesPerSecond = 30;
  const std::int64_t start_ns = clock.now_ns();
  std::string why;
  ASSERT_TRUE(capture.start(config, &why)) << why;
  ASSERT_TRUE(clock.waitForSleepers(1));
  const std::int64_t p = kSecond_ns / 30;
  auto published = [&](std::size_t n) {
    return eventually([&] { return frames->video().timestamps_ns.size() >= n; });
  };
  ASSERT_TRUE(published(1)) << "the first frame goes at once";

  // Each frame is published before the next period comes, as it is on a machine that keeps
  // up: otherwise the grab would find the pipeline full and drop the frame, as it should.
  for (int i = 1; i <= 3; ++i) {
    clock.advance(std::chrono::nanoseconds(p));
    ASSERT_TRUE(clock.waitForSleepers(1));
    ASSERT_TRUE(published(i + 1)) << "frame " << i;
  }
  // Three periods at once: one frame, and two slots missed.
  clock.advance(std::chrono::nanoseconds(3 * p));
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(published(5));
  clock.advance(std::chrono::nanoseconds(p));
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(published(6));

  EXPECT_EQ(frames->video().timestamps_ns,
            (std::vector<std::int64_t>{start_ns, start_ns + p, start_ns + 2 * p, start_ns + 3 * p,
                                       start_ns + 6 * p, start_ns + 7 * p}));
  EXPECT_EQ(capture.framesCaptured(), 6);
  EXPECT_EQ(capture.framesMissed(), 2);
  EXPECT_EQ(capture.framesDropped(), 0);
  capture.stop();
}

// The state text people read is made from the status alone.
TEST(CaptureStatusText, SaysWhereTheSourceStandsThenSoundThenPreview) {
  CaptureStatus idle;
  idle.screen.detail = "will capture monitor 1 (1280x720 at 0,0)";
  EXPECT_EQ(idle.text(), "idle: will capture monitor 1 (1280x720 at 0,0); preview: off");

  CaptureStatus running;
  running.started = true;
  running.screen.phase = Phase::Running;
  running.screen.detail = "capturing monitor 2 (1280x720 at 1280,0) at 60 fps";
  running.loopbackWanted = true;
  running.sound = Loopback::Unreachable;
  running.soundAttempts = 3;
  running.previewWidth = 480;
  running.previewHeight = 270;
  running.previewWindow = 0x2a;
  running.previewMeters = true;
  EXPECT_EQ(running.text(),
            "running: capturing monitor 2 (1280x720 at 1280,0) at 60 fps; sound: silence (sound "
            "server unreachable, 3 attempts so far); preview: 480x270 in window 0x2a with meters");

  running.loopbackWanted = false;
  running.previewWidth = 0;
  EXPECT_EQ(running.text(),
            "running: capturing monitor 2 (1280x720 at 1280,0) at 60 fps; sound: silence (no "
            "external audio); preview: off");
}

}  // namespace
}  // namespace engine::test
