/*
 * Shows the captured video in an X window through a GStreamer pipeline, with two audio level bars
 * painted on it. Frames arrive on the source's threads through Sink::onVideo, which throttles them
 * to about 30 per second and pushes each into the pipeline's appsrc; the pipeline scales to a size
 * set by fitTo, converts, and draws with ximagesink. apply() is the control entry point: it
 * builds, rebinds or stops the pipeline according to the settings and refits the scale to the
 * frame and window sizes. A sync bus handler hands the sink its window, and a probe after the
 * scaler paints the meters.
 */
#include "engine/capture/preview.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cmath>

#include "engine/core/log.h"
#include "engine/core/pipeline.h"
#include "engine/core/x11.h"

namespace engine {

namespace {
// 1e9 / 30 = 33,333,333 ns minus 2 ms gives 31,333,333 ns, so a 30 fps source with some jitter
// still passes every frame while a 60 fps source passes every other one.
constexpr std::int64_t kMinFrameGap_ns = 1'000'000'000 / 30 - 2'000'000;  // at most ~30 fps
}

// Hands frames from the source's threads to the preview's appsrc.
class Preview::Sink final : public FrameSink {
 public:
  explicit Sink(Preview& owner) : owner_(owner) {}

  // Forgets the caps so the new appsrc is given caps with its first frame.
  void attach(ElementRef appsrc) {
    std::lock_guard lock(mutex_);
    appsrc_ = std::move(appsrc);
    caps_.reset();
  }
  // With no appsrc, onVideo records the size and returns.
  void detach() { attach({}); }
  std::pair<int, int> frameSize() const { return {width_.load(), height_.load()}; }

  void onVideo(const VideoFrame& frame) override {
    // Recorded before the throttle and the appsrc check, so frameSize() follows the source even
    // when nothing is pushed.
    width_ = frame.width;
    height_ = frame.height;
    std::lock_guard lock(mutex_);
    if (!appsrc_ || frame.timestamp_ns - lastPush_ns_ < kMinFrameGap_ns) return;
    lastPush_ns_ = frame.timestamp_ns;
    auto* src = GST_APP_SRC(appsrc_.get());
    if (!caps_ || !gst_caps_is_equal(caps_.get(), frame.caps.get())) {
      caps_ = frame.caps;
      gst_app_src_set_caps(src, caps_.get());
    }
    // The queue holds one frame and drops the older one (leaky-type=downstream).
    if (gst_app_src_get_current_level_buffers(src) >= 1) ++owner_.dropped_;
    auto shared = shareBuffer(frame.buffer.get(), GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE);
    if (shared) gst_app_src_push_buffer(src, shared.release());
  }
  void onAudio(const AudioBlock&) override {}

 private:
  Preview& owner_;
  std::mutex mutex_;
  ElementRef appsrc_;             // guarded by mutex_
  CapsRef caps_;                  // guarded by mutex_
  std::int64_t lastPush_ns_ = 0;  // guarded by mutex_
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
};

Preview::Preview(Levels levels, const ObjectLog& log)
    : levels_(std::move(levels)), log_(log), sink_(std::make_shared<Sink>(*this)) {}

Preview::~Preview() {
  stop();
}

std::shared_ptr<FrameSink> Preview::sink() const {
  return sink_;
}

// Frames are attached only after the pipeline plays, so none go into a pipeline that failed to
// start.
bool Preview::build(std::string* why) {
  auto pipeline = makePipeline(
      "appsrc name=in is-live=true format=time do-timestamp=false block=false "
      "max-buffers=1 max-bytes=0 max-time=0 leaky-type=downstream ! "
      "videoscale ! capsfilter name=fit ! videoconvert ! "
      "ximagesink name=show sync=false async=false qos=false handle-events=false",
      "lumavex-preview", why);
  if (!pipeline) return false;
  fit_ = child(pipeline, "fit");
  videoSink_ = child(pipeline, "show");
  // The window is handed over on the streaming thread the moment the sink asks for it.
  auto bus = BusRef::adopt(gst_element_get_bus(pipeline.get()));
  // A sync handler runs on the thread that posts the message, which is where the window handle
  // must be supplied.
  gst_bus_set_sync_handler(bus.get(), &Preview::onBusMessage, this, nullptr);
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(fit_.get(), "src"));
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &Preview::drawMeters, this, nullptr);
  auto [w, h] = sink_->frameSize();
  // Before the first frame a 16:9 shape is assumed: a 640x400 window gives scale min(40, 44.4) =
  // 40 and a 640x360 picture.
  fitTo(windowWidth_, windowHeight_, w ? w : 16, h ? h : 9);
  if (!play(pipeline, why)) {
    fit_.reset();
    videoSink_.reset();
    return false;
  }
  pipeline_ = std::move(pipeline);
  sink_->attach(child(pipeline_, "in"));
  return true;
}

// Example: a 1920x1080 frame in an 801x601 window gives scale min(0.4172, 0.5566) = 0.4172, so 801
// rounds down to an even 800 and 450.6 to 450.
void Preview::fitTo(int windowWidth, int windowHeight, int frameWidth, int frameHeight) {
  windowWidth = std::max(windowWidth, 2);
  windowHeight = std::max(windowHeight, 2);
  // The largest picture of the frame's shape that fits the window, on even sizes.
  double scale = std::min(double(windowWidth) / frameWidth, double(windowHeight) / frameHeight);
  int w = std::max(2, int(frameWidth * scale) & ~1);
  int h = std::max(2, int(frameHeight * scale) & ~1);
  // While build() runs, pipeline_ is still empty, so the caps are always set on a new fit element.
  if (w == fitWidth_ && h == fitHeight_ && pipeline_) return;
  fitWidth_ = w;
  fitHeight_ = h;
  auto caps = CapsRef::adopt(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, w, "height",
                                                 G_TYPE_INT, h, "pixel-aspect-ratio",
                                                 GST_TYPE_FRACTION, 1, 1, nullptr));
  if (fit_) g_object_set(fit_.get(), "caps", caps.get(), nullptr);
}

void Preview::apply(Display* display, const Settings& settings, bool rebind) {
  // Compared before settings_ is overwritten.
  bool windowChanged = settings.window != settings_.window;
  settings_ = settings;
  window_ = settings.window;
  meters_ = settings.meters;
  // A hidden preview or a missing window stops the pipeline entirely.
  if (!settings.show || !settings.window) {
    stop();
    return;
  }
  if (rebind || windowChanged || !pipeline_) {
    if (auto size = windowSize(display, settings.window)) {
      windowWidth_ = size->width;
      windowHeight_ = size->height;
    }
  }
  // A new pipeline has already been fitted to the window; later calls of apply() do the rest.
  if (!pipeline_) {
    std::string why;
    if (!build(&why)) log_.warn("the preview cannot start: %s", why.c_str());
    return;
  }
  // Stopping leaves pipeline_ empty, so the next apply() builds it again.
  if (auto error = pipelineError(pipeline_)) {
    log_.warn("the preview stopped (%s); starting it again", error->c_str());
    stop();
    return;
  }
  auto [w, h] = sink_->frameSize();
  if (w && h) fitTo(windowWidth_, windowHeight_, w, h);
  // A running sink is given the new window here; a new one asks through onBusMessage.
  if (windowChanged)
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(videoSink_.get()), settings.window);
  // Exposing makes the sink measure the window again and redraw the last picture centred.
  if (rebind || windowChanged) gst_video_overlay_expose(GST_VIDEO_OVERLAY(videoSink_.get()));
}

void Preview::stop() {
  sink_->detach();
  if (pipeline_) {
    shutDown(pipeline_);
    pipeline_.reset();
  }
  fit_.reset();
  videoSink_.reset();
  fitWidth_ = 0;
  fitHeight_ = 0;
}

// Answers only the sink's request for a window; all other messages pass to the bus as usual.
GstBusSyncReply Preview::onBusMessage(GstBus*, GstMessage* message, gpointer self) {
  auto* preview = static_cast<Preview*>(self);
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)),
                                      preview->window_.load());
  MessageRef dropped = MessageRef::adopt(message);  // a sync handler that drops a message owns it
  return GST_BUS_DROP;
}

// Runs on the streaming thread for every scaled frame, counting it even when meters are off.
GstPadProbeReturn Preview::drawMeters(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* preview = static_cast<Preview*>(self);
  ++preview->shown_;
  if (!preview->meters_) return GST_PAD_PROBE_OK;
  int w = preview->fitWidth_, h = preview->fitHeight_;
  // Making the buffer writable may copy it, so the probe's data is replaced with the buffer that
  // gets painted.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  BufferMap map(buffer, GST_MAP_WRITE);
  // The map must hold at least w*h*4 bytes; the stride is derived from its size per row, taking
  // four bytes per pixel.
  if (!map || h <= 0 || map.size() < gsize(w) * h * 4) return GST_PAD_PROBE_OK;
  const int stride = int(map.size() / h);
  // One bar per channel at the right edge, on a -60..0 dBFS scale: green, amber above -12 dB,
  // red above -3 dB.
  std::array<float, 2> peaks = preview->levels_();
  const int barWidth = std::max(4, w / 80), gap = barWidth / 2, margin = std::max(4, h / 40);
  const int barHeight = h - 2 * margin;
  for (int c = 0; c < 2; ++c) {
    // Peak 0.5 gives -6.02 dB and level 0.8997, which with a 400-pixel bar lights 359 rows; peaks
    // at or below 1e-6 count as -60 dB, an empty bar.
    double db = peaks[c] > 1e-6f ? 20 * std::log10(peaks[c]) : -60;
    double level = std::clamp((db + 60) / 60, 0.0, 1.0);
    int lit = int(level * barHeight);
    // Channel 0's bar sits left of channel 1's, both a margin from the right edge.
    int x0 = w - margin - (2 - c) * (barWidth + gap);
    for (int y = 0; y < barHeight; ++y) {
      int fromBottom = barHeight - 1 - y;
      // The dB value at this row chooses the zone colour; rows at or above the lit height are
      // drawn dark.
      double at = double(fromBottom) / barHeight * 60 - 60;
      std::uint32_t colour = fromBottom >= lit ? 0x202020
                             : at > -3         ? 0xE02020
                             : at > -12        ? 0xE0B000
                                               : 0x20C040;
      guint8* row = map.data() + std::ptrdiff_t(margin + y) * stride;
      for (int x = std::max(0, x0); x < std::min(w, x0 + barWidth); ++x) {
        // The colour's lowest byte goes into each pixel's first byte; the fourth byte is left as
        // it was.
        row[x * 4 + 0] = colour & 0xFF;
        row[x * 4 + 1] = (colour >> 8) & 0xFF;
        row[x * 4 + 2] = (colour >> 16) & 0xFF;
      }
    }
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace engine
