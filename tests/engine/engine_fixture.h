// What the engine's behaviour tests share: servers started per test, engine objects created
// straight from the engine library, and a tap that records what an object publishes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture/capture_source.h"
#include "engine/core/clock.h"
#include "engine/core/frames.h"
#include "engine/output/renderer.h"
#include "media/sdk.h"
#include "platform/com/com.h"
#include "tests/support/support.h"

namespace engine::test {

using namespace std::chrono_literals;
using lumavex::test::Rgb;

// Records the frames and sound an object publishes through its IFrameSource.
class FrameTap final : public FrameSink {
 public:
  void onVideo(const VideoFrame& frame) override;
  void onAudio(const AudioBlock& block) override;

  struct Video {
    int frames = 0;
    VideoFrame last;
    std::vector<std::int64_t> timestamps_ns;  // of the frames since the last clear()
  };
  Video video() const;
  // Interleaved float samples since the last clear(), and their format.
  std::vector<float> samples(int* rate_hz = nullptr, int* channels = nullptr) const;
  int audioBlocks() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Video video_;                 // guarded by mutex_
  std::vector<float> samples_;  // guarded by mutex_
  int rate_hz_ = 0;             // guarded by mutex_
  int channels_ = 0;            // guarded by mutex_
  int blocks_ = 0;              // guarded by mutex_
};

// The colour at (x, y) of a BGRx or Y42B frame (Y42B read back as BT.709, limited range).
Rgb pixelAt(const VideoFrame& frame, int x, int y);
// The format string of a frame's caps ("BGRx", "Y42B") and its frame rate.
std::string pixelFormat(const VideoFrame& frame);
double frameRate(const VideoFrame& frame);

// Polls `condition` every 20 ms until it holds or `limit` passes (a hang guard, not a timing).
using lumavex::test::eventually;

constexpr std::int64_t kSecond_ns = 1'000'000'000;

class EngineTest : public ::testing::Test {
 protected:
  // Starts Xvfb (one monitor) or the two-monitor Xorg, and a private sound server.
  // Xvfb is started without MIT-SHM when sharedMemory is false.
  void startServers(bool twoMonitors, bool sharedMemory = true);
  void TearDown() override;

  // Engine objects on `clock`: the system's, or one the test steps.
  com::Ref<media::IMDeviceChooser> createSource(Clock& clock = systemClock());
  com::Ref<media::IMDeviceChooser> createRenderer(Clock& clock = systemClock());
  // What an object's control thread last made of what is wanted.
  static CaptureStatus sourceStatus(const com::Ref<media::IMDeviceChooser>& source);
  static RendererStatus rendererStatus(const com::Ref<media::IMDeviceChooser>& renderer);
  // Subscribes a new tap to `object`'s output; it is removed when the test ends.
  std::shared_ptr<FrameTap> tap(const com::Ref<media::IMDeviceChooser>& object);

  static std::string state(const com::Ref<media::IMDeviceChooser>& object);
  static media::ObjectCounters counters(const com::Ref<media::IMDeviceChooser>& object);
  static void set(const com::Ref<media::IMDeviceChooser>& object, const char16_t* name,
                  const char16_t* value);
  static void start(const com::Ref<media::IMDeviceChooser>& object, com::IUnknown* input);
  static void setVideoFormat(const com::Ref<media::IMDeviceChooser>& object, int width, int height,
                             int rateNumerator, int rateDenominator = 1);
  // Waits until the tap's newest frame has this size and this colour at its centre of each
  // quadrant (or everywhere, for a plain colour).
  static bool showsQuadrants(const FrameTap& tap, int width, int height);
  static bool showsColour(const FrameTap& tap, int width, int height, const Rgb& colour);
  // Waits until half a second of the tap's sound, taken half a second at a time, is 48 kHz
  // stereo holding a tone at `hz`, or with `hz` 0 silence: the first half second may begin
  // before the sound changed.
  static bool hears(FrameTap& tap, double hz);

  com::Apartment apartment_;
  std::unique_ptr<lumavex::test::XServer> x_;
  std::unique_ptr<lumavex::test::SoundServer> sound_;
  std::vector<std::pair<com::Ref<media::IMDeviceChooser>, std::shared_ptr<FrameTap>>> taps_;
};

}  // namespace engine::test
