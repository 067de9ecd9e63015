// Shares one monitor through the screen-cast portal with the engine's own parts and checks the
// picture PipeWire delivers: the proof, by hand, that a desktop's portal, PipeWire and GStreamer's
// pipewiresrc work together (tests/support/wayland_session.sh starts such a desktop).
//
//   lumavex-portal-probe [--token TOKEN] [--size WxH] [--colour RRGGBB] [--at X,Y] [--seconds N]
//
// With --token, asks with the restore token an earlier share gave (the portal then shares the
// same monitor without its dialog); the token the portal gives back is printed, for next time.
// Prints what the portal gave (node, size, pointer mode, restore token or none) and the first
// picture's size and colour at its centre (or at X,Y of it); exits 0 when they are what was
// expected.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gst/video/video.h>

#include "engine/capture/pipewire_capture.h"
#include "engine/capture/portal_screen_cast.h"
#include "engine/core/pipeline.h"

namespace {

class LastFrame final : public engine::FrameSink {
 public:
  void onVideo(const engine::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    frame_ = frame;
  }
  void onAudio(const engine::AudioBlock&) override {}
  engine::VideoFrame get() const {
    std::lock_guard lock(mutex_);
    return frame_;
  }

 private:
  mutable std::mutex mutex_;
  engine::VideoFrame frame_;
};

// The pixel at (x, y) of a BGRx frame as 0xRRGGBB, or -1.
long pixelAt(const engine::VideoFrame& frame, int x, int y) {
  GstVideoInfo info;
  GstVideoFrame v;
  if (!frame.buffer || !gst_video_info_from_caps(&info, frame.caps.get()) || x < 0 || y < 0 ||
      x >= frame.width || y >= frame.height ||
      !gst_video_frame_map(&v, &info, frame.buffer.get(), GST_MAP_READ))
    return -1;
  const auto* p = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&v, 0)) +
                  y * GST_VIDEO_FRAME_PLANE_STRIDE(&v, 0) + x * 4;
  long rgb = (long(p[2]) << 16) | (long(p[1]) << 8) | p[0];
  gst_video_frame_unmap(&v);
  return rgb;
}

bool nearColour(long a, long b) {
  for (int shift : {0, 8, 16})
    if (std::abs(((a >> shift) & 0xFF) - ((b >> shift) & 0xFF)) > 8) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0, seconds = 20, atX = -1, atY = -1;
  long colour = -1;
  std::string token;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--size" && std::sscanf(value, "%dx%d", &width, &height) == 2) {
      ++i;
    } else if (a == "--colour") {
      colour = std::strtol(value, nullptr, 16);
      ++i;
    } else if (a == "--at" && std::sscanf(value, "%d,%d", &atX, &atY) == 2) {
      ++i;
    } else if (a == "--token" && i + 1 < argc) {
      token = value;
      ++i;
    } else if (a == "--seconds") {
      seconds = std::atoi(value);
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--token TOKEN] [--size WxH] [--colour RRGGBB] [--at X,Y] "
                   "[--seconds N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!engine::initGStreamer()) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto timedOut = [&] { return std::chrono::steady_clock::now() > deadline; };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };

  const engine::ObjectLog log("portal probe");
  engine::PortalScreenCast portal(engine::systemClock(), log);
  engine::PortalScreenCast::Request request;
  request.restoreToken = token;
  portal.open(request);
  engine::PortalScreenCast::State status;
  while ((status = portal.status()).phase == engine::PortalScreenCast::Phase::Asking && !timedOut())
    pause();
  if (status.phase != engine::PortalScreenCast::Phase::Streaming) {
    std::printf("portal: no stream: %s\n", status.why.c_str());
    return 1;
  }
  std::printf("portal: node %u, %dx%d, pointer %s, restore token %s\n", status.node, status.width,
              status.height, status.pointer.c_str(),
              status.restoreToken.empty() ? "none" : status.restoreToken.c_str());

  engine::FrameHub hub;
  auto frames = std::make_shared<LastFrame>();
  hub.add(frames);
  engine::PipeWireCapture capture(hub, engine::systemClock(), log);
  std::string why;
  if (!capture.start(portal.takeRemotes(), status.node, 30, &why)) {
    std::printf("pipewire: %s\n", why.c_str());
    return 1;
  }
  engine::VideoFrame frame;
  while (!(frame = frames->get()).buffer && !timedOut()) {
    if (auto error = capture.takeError()) {
      std::printf("pipewire: %s\n", error->c_str());
      return 1;
    }
    pause();
  }
  capture.stop();
  portal.close();
  if (!frame.buffer) {
    std::printf("pipewire: no picture within %d s\n", seconds);
    return 1;
  }
  const bool centre = atX < 0;
  const long seen = pixelAt(frame, centre ? frame.width / 2 : atX, centre ? frame.height / 2 : atY);
  std::printf("picture: %dx%d, %s #%06lx\n", frame.width, frame.height,
              centre ? "centre" : ("at " + std::to_string(atX) + "," + std::to_string(atY)).c_str(),
              seen);
  const bool sizeOk = !width || (frame.width == width && frame.height == height);
  const bool colourOk = colour < 0 || nearColour(seen, colour);
  return sizeOk && colourOk ? 0 : 1;
}
