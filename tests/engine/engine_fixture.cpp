/*
 * The fixture's helpers: a tap that records under one lock what an object publishes, readers that
 * decode a frame's caps and pixels, and EngineTest steps that start servers, create engine
 * objects, drive them through their COM interfaces and poll until a tap shows or hears what is
 * wanted. Each tap made by tap() is kept in taps_ with its object, so TearDown() can take it off
 * that object's sinks. The checks work on copies taken under the tap's lock, never on its live
 * members.
 */
#include "tests/engine/engine_fixture.h"

#include <gst/video/video.h>

#include <algorithm>
#include <thread>

#include "engine/capture/capture_source.h"
#include "engine/core/boundary.h"
#include "engine/output/renderer.h"

namespace engine::test {

// frames counts every call since construction; clear() resets only the timestamps and samples, not
// this count or last.
void FrameTap::onVideo(const VideoFrame& frame) {
  std::lock_guard lock(mutex_);
  ++video_.frames;
  video_.last = frame;
  video_.timestamps_ns.push_back(frame.timestamp_ns);
}

void FrameTap::onAudio(const AudioBlock& block) {
  std::lock_guard lock(mutex_);
  ++blocks_;
  rate_hz_ = block.sampleRate_hz;
  channels_ = block.channels;
  BufferMap map(block.buffer.get(), GST_MAP_READ);
  // Samples are taken as 32-bit floats, size / 4 per block: a 4096-byte block adds 1024. The cap,
  // 48000 * 2 * 30 = 2,880,000 floats, is thirty seconds of 48 kHz stereo; it is checked before
  // the insert, so one block may pass it.
  const auto* f = reinterpret_cast<const float*>(map.data());
  // Bounded: a test listens for seconds, not minutes.
  if (samples_.size() < 48000 * 2 * 30) samples_.insert(samples_.end(), f, f + map.size() / 4);
}

FrameTap::Video FrameTap::video() const {
  std::lock_guard lock(mutex_);
  return video_;
}

std::vector<float> FrameTap::samples(int* rate_hz, int* channels) const {
  std::lock_guard lock(mutex_);
  if (rate_hz) *rate_hz = rate_hz_;
  if (channels) *channels = channels_;
  return samples_;
}

int FrameTap::audioBlocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

// Format, block count and the last frame stay, so hears() can still read the rate after clearing.
void FrameTap::clear() {
  std::lock_guard lock(mutex_);
  video_.timestamps_ns.clear();
  samples_.clear();
}

Rgb pixelAt(const VideoFrame& frame, int x, int y) {
  GstVideoInfo info;
  gst_video_info_from_caps(&info, frame.caps.get());
  GstVideoFrame v;
  // A failed map gives {-1, -1, -1}, returned before the clamps below, a colour no frame can hold.
  if (!gst_video_frame_map(&v, &info, frame.buffer.get(), GST_MAP_READ)) return {-1, -1, -1};
  Rgb out;
  // Y42B is 4:2:2: chroma planes have full rows but half the width, hence x / 2. Limited range
  // stretches Y 16..235 and U, V 16..240: Y 235 with U and V 128 gives 255, 255, 255.
  if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_Y42B) {
    auto plane = [&](int p, int px) {
      return double(static_cast<const guint8*>(
          GST_VIDEO_FRAME_PLANE_DATA(&v, p))[y * GST_VIDEO_FRAME_PLANE_STRIDE(&v, p) + px]);
    };
    double Y = (plane(0, x) - 16) * 255 / 219.0, U = (plane(1, x / 2) - 128) * 255 / 224.0,
           V = (plane(2, x / 2) - 128) * 255 / 224.0;
    out = {int(Y + 1.5748 * V), int(Y - 0.1873 * U - 0.4681 * V), int(Y + 1.8556 * U)};
  } else {
    // BGRx stores blue, green, red, then padding, so the bytes are read back reversed.
    const guint8* p = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&v, 0)) +
                      y * GST_VIDEO_FRAME_PLANE_STRIDE(&v, 0) + x * 4;
    out = {p[2], p[1], p[0]};
  }
  gst_video_frame_unmap(&v);
  // The YUV conversion can overshoot, as Y 235 with V 240 does for red.
  out.r = std::clamp(out.r, 0, 255);
  out.g = std::clamp(out.g, 0, 255);
  out.b = std::clamp(out.b, 0, 255);
  return out;
}

std::string pixelFormat(const VideoFrame& frame) {
  GstVideoInfo info;
  gst_video_info_from_caps(&info, frame.caps.get());
  return gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
}

double frameRate(const VideoFrame& frame) {
  GstVideoInfo info;
  gst_video_info_from_caps(&info, frame.caps.get());
  // A zero denominator gives 0 rather than dividing by zero; 30000 / 1001 gives about 29.97.
  return GST_VIDEO_INFO_FPS_D(&info)
             ? double(GST_VIDEO_INFO_FPS_N(&info)) / GST_VIDEO_INFO_FPS_D(&info)
             : 0;
}

void EngineTest::startServers(bool twoMonitors, bool sharedMemory) {
  // An NDI output listens on loopback only and announces nothing on this machine's network.
  setenv("LUMAVEX_NDI_BIND", "127.0.0.1", 1);
  setenv("LUMAVEX_NDI_PUBLISH", "0", 1);
  x_ = twoMonitors ? lumavex::test::XServer::startTwoMonitors()
                   : lumavex::test::XServer::startXvfb(1280, 720, sharedMemory);
  x_->makeCurrent();
  sound_ = lumavex::test::SoundServer::start();
  sound_->makeCurrent();
}

void EngineTest::TearDown() {
  // Each tap leaves its object's sinks before taps_ lets go of the object and the tap.
  for (auto& [object, tap] : taps_) object.query<IFrameSource>()->removeSink(tap.get());
  taps_.clear();
}

com::Ref<media::IMDeviceChooser> EngineTest::createSource(Clock& clock) {
  com::Ref<media::IMDeviceChooser> out;
  EXPECT_EQ(CaptureSource::createOn(clock, media::IMDeviceChooser::iid,
                                    reinterpret_cast<void**>(out.put())),
            com::S_OK);
  return out;
}

com::Ref<media::IMDeviceChooser> EngineTest::createRenderer(Clock& clock) {
  com::Ref<media::IMDeviceChooser> out;
  EXPECT_EQ(
      Renderer::createOn(clock, media::IMDeviceChooser::iid, reinterpret_cast<void**>(out.put())),
      com::S_OK);
  return out;
}

CaptureStatus EngineTest::sourceStatus(const com::Ref<media::IMDeviceChooser>& source) {
  // A reference dynamic_cast throws std::bad_cast when the object is not of that class.
  return dynamic_cast<CaptureSource&>(*source.get()).status();
}

RendererStatus EngineTest::rendererStatus(const com::Ref<media::IMDeviceChooser>& renderer) {
  return dynamic_cast<Renderer&>(*renderer.get()).status();
}

std::shared_ptr<FrameTap> EngineTest::tap(const com::Ref<media::IMDeviceChooser>& object) {
  auto t = std::make_shared<FrameTap>();
  auto source = object.query<IFrameSource>();
  EXPECT_TRUE(source);
  source->addSink(t);
  taps_.emplace_back(object, t);
  return t;
}

std::string EngineTest::state(const com::Ref<media::IMDeviceChooser>& object) {
  std::u16string text;
  object.query<media::IMObject>()->ObjectState(&text);
  return toUtf8(text.c_str());
}

media::ObjectCounters EngineTest::counters(const com::Ref<media::IMDeviceChooser>& object) {
  media::ObjectCounters c;
  object.query<media::IMObject>()->ObjectCounters(&c);
  return c;
}

void EngineTest::set(const com::Ref<media::IMDeviceChooser>& object, const char16_t* name,
                     const char16_t* value) {
  EXPECT_EQ(object.query<media::IMProps>()->SetProperty(name, value), com::S_OK);
}

void EngineTest::start(const com::Ref<media::IMDeviceChooser>& object, com::IUnknown* input) {
  EXPECT_EQ(object.query<media::IMObject>()->StartObject(input), com::S_OK);
}

void EngineTest::setVideoFormat(const com::Ref<media::IMDeviceChooser>& object, int width,
                                int height, int rateNumerator, int rateDenominator) {
  media::VideoFormatRecord r{};
  r.width = width;
  r.height = height;
  r.rateNumerator = rateNumerator;
  r.rateDenominator = rateDenominator;
  EXPECT_EQ(object.query<media::IMFormatControl>()->SetVideoFormat(1, &r), com::S_OK);
}

bool EngineTest::showsQuadrants(const FrameTap& tap, int width, int height) {
  return eventually([&] {
    auto v = tap.video();
    if (!v.frames || v.last.width != width || v.last.height != height) return false;
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
      // With width 1280 the sampled columns are 320 and 960, each quadrant's centre.
      int x = width * fx / 4, y = height * fy / 4;
      if (!lumavex::test::near(pixelAt(v.last, x, y),
                               lumavex::test::quadrantColourAt(x, y, width, height)))
        return false;
    }
    return true;
  });
}

bool EngineTest::showsColour(const FrameTap& tap, int width, int height, const Rgb& colour) {
  return eventually([&] {
    auto v = tap.video();
    if (!v.frames || v.last.width != width || v.last.height != height) return false;
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}})
      if (!lumavex::test::near(pixelAt(v.last, width * fx / 4, height * fy / 4), colour))
        return false;
    return true;
  });
}

bool EngineTest::hears(FrameTap& tap, double hz) {
  return eventually([&] {
    int rate = 0, channels = 0;
    auto samples = tap.samples(&rate, &channels);
    // 48000 floats are half a second of 48 kHz stereo; clearing only once that much came means
    // each later try judges a fresh half second.
    if (samples.size() < 48000) return false;
    tap.clear();
    if (rate != 48000 || channels != 2) return false;
    // Silence must be exact: any nonzero sample fails.
    if (hz == 0) return lumavex::test::rms(samples.data(), samples.size()) == 0.0;
    // samples.size() / 2 is the count of stereo frames; the tone passes within 5 Hz.
    return std::abs(
               lumavex::test::dominantFrequency_hz(samples.data(), samples.size() / 2, 2, rate) -
               hz) < 5;
  });
}

}  // namespace engine::test
