#include "engine/screen_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cmath>
#include <cstdio>

#include "engine/log.h"
#include "engine/pipeline.h"

namespace engine {

struct ScreenCapture::Streaming {
  DisplayHandle display;  // opened on first use by the streaming thread
  bool triedDisplay = false;
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;
};

namespace {

// Blends a disc (filled) or ring (outline) of `color` (0xRRGGBB) at 50% into a BGRx picture.
void blendCircle(guint8* pixels, int stride, int width, int height, int cx, int cy, int radius,
                 int thickness, std::uint32_t color) {
  const int r2 = radius * radius;
  const int inner = thickness > 0 ? (radius - thickness) * (radius - thickness) : -1;
  const int b = color & 0xFF, g = (color >> 8) & 0xFF, r = (color >> 16) & 0xFF;
  for (int y = std::max(0, cy - radius); y < std::min(height, cy + radius + 1); ++y) {
    guint8* row = pixels + std::ptrdiff_t(y) * stride;
    for (int x = std::max(0, cx - radius); x < std::min(width, cx + radius + 1); ++x) {
      int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > r2 || d2 < inner) continue;
      guint8* p = row + x * 4;
      p[0] = guint8((p[0] + b) / 2);
      p[1] = guint8((p[1] + g) / 2);
      p[2] = guint8((p[2] + r) / 2);
    }
  }
}

}  // namespace

ScreenCapture::ScreenCapture(FrameHub& hub) : hub_(hub) {}

ScreenCapture::~ScreenCapture() { stop(); }

bool ScreenCapture::start(const CaptureConfig& config, std::string* why) {
  stop();
  config_ = config;
  highlight_ = config.highlightPointer;
  clicks_ = config.showClicks;
  const Monitor& m = config.monitor;
  char description[512];
  std::snprintf(description, sizeof description,
                "ximagesrc name=grab use-damage=false show-pointer=%s startx=%d starty=%d "
                "endx=%d endy=%d ! video/x-raw,framerate=%d/1 ! "
                "appsink name=out max-buffers=2 drop=true sync=false enable-last-sample=false",
                config.showPointer ? "true" : "false", m.x, m.y, m.x + m.width - 1,
                m.y + m.height - 1, config.framesPerSecond);
  auto pipeline = makePipeline(description, "lumavex-capture", why);
  if (!pipeline) return false;
  source_ = child(pipeline, "grab");
  auto sink = child(pipeline, "out");
  streaming_ = std::make_unique<Streaming>();

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &ScreenCapture::onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);

  // The pointer is decorated where the grabbed picture is still ours alone.
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(source_.get(), "src"));
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
        auto* capture = static_cast<ScreenCapture*>(self);
        if (!capture->highlight_ && !capture->clicks_) return GST_PAD_PROBE_OK;
        Streaming& s = *capture->streaming_;
        if (!s.triedDisplay) {
          s.triedDisplay = true;
          s.display = openDisplay();
        }
        if (!s.display) return GST_PAD_PROBE_OK;
        Window root, child;
        int rootX, rootY, winX, winY;
        unsigned int mask;
        if (!XQueryPointer(s.display.get(), DefaultRootWindow(s.display.get()), &root, &child,
                           &rootX, &rootY, &winX, &winY, &mask))
          return GST_PAD_PROBE_OK;
        const Monitor& mon = capture->config_.monitor;
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        BufferMap map(buffer, GST_MAP_WRITE);
        if (!map || map.size() < gsize(mon.width) * mon.height * 4) return GST_PAD_PROBE_OK;
        int stride = int(map.size() / mon.height);
        int x = rootX - mon.x, y = rootY - mon.y;
        if (capture->highlight_)
          blendCircle(map.data(), stride, mon.width, mon.height, x, y, 24, 0, 0xFFE000);
        bool pressed = mask & (Button1Mask | Button2Mask | Button3Mask);
        if (capture->clicks_ && pressed)
          blendCircle(map.data(), stride, mon.width, mon.height, x, y, 32, 5, 0xFF2020);
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);

  if (!play(pipeline, why)) {
    source_.reset();
    streaming_.reset();
    return false;
  }
  pipeline_ = std::move(pipeline);
  log::debug("capturing %s (%s) at %d fps", m.name.c_str(), geometryText(m).c_str(),
             config.framesPerSecond);
  return true;
}

void ScreenCapture::stop() {
  if (pipeline_) {
    shutDown(pipeline_);
    pipeline_.reset();
  }
  source_.reset();
  streaming_.reset();
}

void ScreenCapture::setPointer(bool show, bool highlight, bool clicks) {
  config_.showPointer = show;
  config_.highlightPointer = highlight;
  config_.showClicks = clicks;
  highlight_ = highlight;
  clicks_ = clicks;
  if (source_) g_object_set(source_.get(), "show-pointer", gboolean(show), nullptr);
}

std::optional<std::string> ScreenCapture::takeError() {
  return pipeline_ ? pipelineError(pipeline_) : std::nullopt;
}

GstFlowReturn ScreenCapture::onSample(GstAppSink* appsink, gpointer self) {
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  if (sample) static_cast<ScreenCapture*>(self)->publish(sample.get(), gst_element_get_base_time(GST_ELEMENT(appsink)));
  return GST_FLOW_OK;
}

void ScreenCapture::publish(GstSample* sample, GstClockTime baseTime) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return;
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  Streaming& s = *streaming_;
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(s.lastPts) && pts > s.lastPts) {
    double period = 1e9 / config_.framesPerSecond;
    double slots = std::round(double(pts - s.lastPts) / period);
    if (slots > 1) framesMissed_ += std::int64_t(slots) - 1;
  }
  s.lastPts = pts;
  VideoFrame frame;
  frame.buffer = BufferRef::retain(buffer);
  frame.caps = CapsRef::retain(caps);
  frame.width = GST_VIDEO_INFO_WIDTH(&info);
  frame.height = GST_VIDEO_INFO_HEIGHT(&info);
  frame.timestamp_ns = GST_CLOCK_TIME_IS_VALID(pts)
                           ? std::int64_t(pts + baseTime)
                           : monotonicNow_ns();
  ++framesCaptured_;
  hub_.publish(frame);
}

}  // namespace engine
