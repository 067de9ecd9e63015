#include "engine/output/output.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "engine/core/log.h"
#include "engine/core/pipeline.h"
#include "engine/output/bgrx_to_y42b.h"
#include "engine/output/ndi_handoff.h"

namespace engine {

// Takes the source's frames and sound into the conversion pipeline. Without rate control it
// also brings the frames down to the format's rate, here, before anything converts them: a
// frame is taken when it is the first in its slot of the format's period and dropped otherwise.
// Nothing waits for a later frame, so this adds no delay (a rate converter in the pipeline
// would hold each frame until the next one came). A source slower than the format is passed on
// as it comes; a steady cadence is what rate control is for.
class Output::Input final : public FrameSink {
 public:
  void attach(ElementRef video, ElementRef audio, GstClockTime baseTime) {
    std::lock_guard lock(mutex_);
    video_ = std::move(video);
    audio_ = std::move(audio);
    sourceCaps_.reset();
    pushedCaps_.reset();
    baseTime_ = baseTime;
    slotsStarted_ = false;
  }
  void detach() { attach({}, {}, 0); }

  // The format whose rate frames are brought to, or none when the pacer sets the rate.
  void setRate(const VideoFormat* format) {
    const int numerator = format ? format->rateNumerator : 0;
    const int denominator = format ? format->rateDenominator : 1;
    std::lock_guard lock(mutex_);
    if (numerator == rateNumerator_ && denominator == rateDenominator_) return;
    rateNumerator_ = numerator;
    rateDenominator_ = denominator;
    period_ns_ = format ? format->framePeriod_ns() : 0;
    pushedCaps_.reset();
    slotsStarted_ = false;
  }

  void onVideo(const VideoFrame& frame) override {
    ++framesIn_;
    std::lock_guard lock(mutex_);
    if (!video_) return;
    if (!sourceCaps_ || !gst_caps_is_equal(sourceCaps_.get(), frame.caps.get())) {
      sourceCaps_ = frame.caps;
      pushedCaps_.reset();
      slotsStarted_ = false;
    }
    if (!takeForRate(frame.timestamp_ns)) {
      ++rateDropped_;
      return;
    }
    auto* src = GST_APP_SRC(video_.get());
    if (!pushedCaps_) {
      pushedCaps_ = CapsRef::adopt(gst_caps_copy(sourceCaps_.get()));
      if (rateNumerator_ > 0)
        gst_caps_set_simple(pushedCaps_.get(), "framerate", GST_TYPE_FRACTION, rateNumerator_,
                            rateDenominator_, nullptr);
      gst_app_src_set_caps(src, pushedCaps_.get());
    }
    // Two frames wait at most; the oldest goes when a third comes (leaky-type=downstream).
    if (gst_app_src_get_current_level_buffers(src) >= kVideoQueue) ++dropped_;
    auto shared =
        shareBuffer(frame.buffer.get(), runningTime(frame.timestamp_ns), GST_CLOCK_TIME_NONE);
    if (shared) gst_app_src_push_buffer(src, shared.release());
  }

  void onAudio(const AudioBlock& block) override {
    std::lock_guard lock(mutex_);
    if (!audio_) return;
    auto* src = GST_APP_SRC(audio_.get());
    guint64 frames = gst_buffer_get_size(block.buffer.get()) / (sizeof(float) * block.channels);
    auto shared = shareBuffer(block.buffer.get(), runningTime(block.timestamp_ns),
                              gst_util_uint64_scale_int(frames, GST_SECOND, block.sampleRate_hz));
    if (shared) gst_app_src_push_buffer(src, shared.release());
  }

  std::int64_t framesIn() const { return framesIn_.load(); }
  std::int64_t dropped() const { return dropped_.load() + rateDropped_.load(); }

  static constexpr guint64 kVideoQueue = 2;
  static constexpr guint64 kAudioQueue = 20;  // 200 ms of 10 ms blocks

 private:
  GstClockTime runningTime(std::int64_t timestamp_ns) const {
    return timestamp_ns > std::int64_t(baseTime_) ? GstClockTime(timestamp_ns) - baseTime_ : 0;
  }

  // Whether the frame shown at `t_ns` is the first of its slot. Slots are counted from half a
  // period before the first frame (half the shorter of the source's and the format's periods),
  // so that frames of a steady source fall mid-slot and a little jitter moves none across a
  // slot's edge.
  bool takeForRate(std::int64_t t_ns) {
    if (period_ns_ <= 0) return true;
    if (!slotsStarted_ || t_ns < slotOrigin_ns_) {
      std::int64_t margin = period_ns_ / 2;
      GstStructure* s = gst_caps_get_structure(sourceCaps_.get(), 0);
      int n = 0, d = 0;
      if (gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 && d > 0)
        margin = std::min(margin, std::int64_t(1'000'000'000) * d / n / 2);
      slotOrigin_ns_ = t_ns - margin;
      lastSlot_ = 0;
      slotsStarted_ = true;
      return true;
    }
    std::int64_t slot = (t_ns - slotOrigin_ns_) / period_ns_;
    if (slot <= lastSlot_) return false;
    lastSlot_ = slot;
    return true;
  }

  std::mutex mutex_;
  ElementRef video_;                // guarded by mutex_
  ElementRef audio_;                // guarded by mutex_
  CapsRef sourceCaps_;              // guarded by mutex_: the caps of the source's latest frame
  CapsRef pushedCaps_;              // guarded by mutex_: the same with the format's rate
  GstClockTime baseTime_ = 0;       // guarded by mutex_
  int rateNumerator_ = 0;           // guarded by mutex_; 0 with rate control
  int rateDenominator_ = 1;         // guarded by mutex_
  std::int64_t period_ns_ = 0;      // guarded by mutex_; 0 with rate control
  bool slotsStarted_ = false;       // guarded by mutex_
  std::int64_t slotOrigin_ns_ = 0;  // guarded by mutex_
  std::int64_t lastSlot_ = 0;       // guarded by mutex_
  std::atomic<std::int64_t> framesIn_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> rateDropped_{0};
};

Output::Output(FrameHub& published) : published_(published), input_(std::make_shared<Input>()) {}

Output::~Output() {
  stop();
}

std::shared_ptr<FrameSink> Output::inputSink() const {
  return input_;
}

bool Output::start(const OutputSettings& settings, std::string* why) {
  stop();
  settings_ = settings;
  rateControl_ = settings.rateControl;
  period_ns_ = settings.video.framePeriod_ns();
  if (settings.ndi) {
    auto sender = NdiHandoff::create(settings.ndiName);
    if (sender) sender->setFrameRate(settings.video.rateNumerator, settings.video.rateDenominator);
    std::lock_guard lock(ndiMutex_);
    ndi_ = std::move(sender);
  } else if (!buildDisplay(why)) {
    stop();
    return false;
  }
  if (!buildConversion(why)) {
    stop();
    return false;
  }
  startPacer();
  return true;
}

void Output::stop() {
  input_->detach();
  stopPacer();
  shutDown(convert_);
  convert_.reset();
  videoCaps_.reset();
  audioCaps_.reset();
  {
    std::lock_guard lock(displayMutex_);
    if (x_ && window_) {
      XDestroyWindow(x_.get(), window_);
      XSync(x_.get(), False);
    }
    window_ = 0;
    x_.reset();
  }
  std::lock_guard lock(ndiMutex_);
  ndi_.reset();
}

bool Output::buildConversion(std::string* why) {
  if (settings_.ndi && !registerBgrxToY42bElement()) {
    if (why) *why = "cannot register the BGRx to Y42B converter";
    return false;
  }
  // Video: any input size to the format's size (borders keep the picture's shape). The rate
  // is set before this, by the input (or by the pacer with rate control).
  std::string description =
      "appsrc name=vin is-live=true format=time do-timestamp=false block=false max-buffers=" +
      std::to_string(Input::kVideoQueue) + " max-bytes=0 max-time=0 leaky-type=downstream ! " +
      // The NDI sender's planes come from the screen's pixels in one pass; a picture that
      // needs scaling is then scaled in those planes, half the bytes of the screen's.
      std::string(settings_.ndi ? "lvxbgrxtoy42b ! " : "") +
      "videoconvertscale ! capsfilter name=vcaps ! "
      "appsink name=vout max-buffers=2 drop=true sync=false async=false enable-last-sample=false";
  if (settings_.ndi) {
    // Sound: resampled and mixed to the format, quantised to its sample size, then handed on
    // as 32-bit float, which is what the NDI sender carries.
    description +=
        " appsrc name=ain is-live=true format=time do-timestamp=false block=false max-buffers=" +
        std::to_string(Input::kAudioQueue) +
        " max-bytes=0 max-time=0 leaky-type=downstream "
        "caps=audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
        "audioconvert ! audioresample ! capsfilter name=acaps ! audioconvert ! "
        "audio/x-raw,format=F32LE,layout=interleaved ! "
        "appsink name=aout max-buffers=20 drop=true sync=false async=false "
        "enable-last-sample=false";
  }
  auto pipeline = makePipeline(description, "lumavex-output", why);
  if (!pipeline) return false;
  videoCaps_ = child(pipeline, "vcaps");
  GstAppSinkCallbacks videoCallbacks{};
  videoCallbacks.new_sample = &Output::onVideo;
  gst_app_sink_set_callbacks(GST_APP_SINK(child(pipeline, "vout").get()), &videoCallbacks, this,
                             nullptr);
  if (settings_.ndi) {
    audioCaps_ = child(pipeline, "acaps");
    GstAppSinkCallbacks audioCallbacks{};
    audioCallbacks.new_sample = &Output::onAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(child(pipeline, "aout").get()), &audioCallbacks, this,
                               nullptr);
  }
  convert_ = std::move(pipeline);
  applyCaps();
  if (!play(convert_, why)) {
    convert_.reset();
    return false;
  }
  input_->attach(child(convert_, "vin"), settings_.ndi ? child(convert_, "ain") : ElementRef{},
                 gst_element_get_base_time(convert_.get()));
  return true;
}

void Output::applyCaps() {
  const VideoFormat& v = settings_.video;
  const char* pixels = settings_.ndi ? "Y42B" : "BGRx";
  // A display output scales once, straight to the format's picture as the monitor shows it.
  int width = v.width, height = v.height;
  if (!settings_.ndi) {
    std::lock_guard lock(displayMutex_);
    width = picture_.width;
    height = picture_.height;
  }
  GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, pixels, "width",
                                     G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                     "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  auto caps = CapsRef::adopt(raw);
  if (settings_.ndi)
    gst_caps_set_simple(caps.get(), "colorimetry", G_TYPE_STRING, "bt709", nullptr);
  input_->setRate(rateControl_ ? nullptr : &v);
  if (videoCaps_) g_object_set(videoCaps_.get(), "caps", caps.get(), nullptr);
  if (audioCaps_) {
    const AudioFormat& a = settings_.audio;
    auto audio = CapsRef::adopt(
        gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, a.isFloat ? "F32LE" : "S16LE",
                            "rate", G_TYPE_INT, a.sampleRate_hz, "channels", G_TYPE_INT, a.channels,
                            "layout", G_TYPE_STRING, "interleaved", nullptr));
    g_object_set(audioCaps_.get(), "caps", audio.get(), nullptr);
  }
}

void Output::setFormats(const VideoFormat& video, const AudioFormat& audio) {
  if (settings_.video == video && settings_.audio == audio) return;
  settings_.video = video;
  settings_.audio = audio;
  period_ns_ = video.framePeriod_ns();
  {
    std::lock_guard lock(slotMutex_);
    periodChanged_ = true;
  }
  slotWake_.notify_all();
  if (!settings_.ndi) fitDisplay();
  applyCaps();
  std::lock_guard lock(ndiMutex_);
  if (ndi_) ndi_->setFrameRate(video.rateNumerator, video.rateDenominator);
}

void Output::setRateControl(bool on) {
  if (settings_.rateControl == on) return;
  settings_.rateControl = on;
  rateControl_ = on;
  applyCaps();
  {
    std::lock_guard lock(slotMutex_);
    periodChanged_ = true;
  }
  slotWake_.notify_all();
}

void Output::setNdiName(const std::string& name) {
  if (settings_.ndiName == name) return;
  settings_.ndiName = name;
  if (!settings_.ndi) return;
  auto renamed = NdiHandoff::create(name);
  if (renamed)
    renamed->setFrameRate(settings_.video.rateNumerator, settings_.video.rateDenominator);
  std::lock_guard lock(ndiMutex_);
  ndi_ = std::move(renamed);
}

std::optional<std::string> Output::takeError() {
  std::optional<std::string> error;
  if (convert_) error = pipelineError(convert_);
  return error;
}

std::string Output::deviceState() const {
  if (settings_.ndi) {
    std::lock_guard lock(ndiMutex_);
    std::string state = ndi_ ? ndi_->state() : "NDI sender missing: not publishing";
    return "NDI output \"" + settings_.ndiName + "\": " + state;
  }
  return "display output on display " + std::to_string(settings_.displayNumber) + " (" +
         geometryText(settings_.monitor) + ")";
}

OutputCounters Output::counters() const {
  OutputCounters c;
  c.framesIn = input_->framesIn();
  c.framesConverted = converted_.load();
  c.framesDelivered = delivered_.load();
  c.framesDropped = input_->dropped() + dropped_.load();
  c.framesRepeated = repeated_.load();
  c.audioBlocksDelivered = audioDelivered_.load();
  std::lock_guard lock(ndiMutex_);
  c.receivers = ndi_ ? ndi_->receivers() : 0;
  return c;
}

// --- delivery ---

GstFlowReturn Output::onVideo(GstAppSink* appsink, gpointer self) {
  auto* out = static_cast<Output*>(self);
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  if (!sample || !gst_sample_get_buffer(sample.get())) return GST_FLOW_OK;
  ++out->converted_;
  auto buffer = BufferRef::retain(gst_sample_get_buffer(sample.get()));
  auto caps = CapsRef::retain(gst_sample_get_caps(sample.get()));
  if (out->rateControl_) {
    std::lock_guard lock(out->slotMutex_);
    // A frame the pacer never took is lost.
    if (out->slotFresh_) ++out->dropped_;
    out->slotBuffer_ = std::move(buffer);
    out->slotCaps_ = std::move(caps);
    out->slotFresh_ = true;
    return GST_FLOW_OK;
  }
  GstClockTime pts = GST_BUFFER_PTS(buffer.get());
  std::int64_t timestamp_ns =
      GST_CLOCK_TIME_IS_VALID(pts)
          ? std::int64_t(pts + gst_element_get_base_time(GST_ELEMENT(appsink)))
          : monotonicNow_ns();
  out->deliverVideo(buffer, caps, timestamp_ns);
  return GST_FLOW_OK;
}

GstFlowReturn Output::onAudio(GstAppSink* appsink, gpointer self) {
  auto* out = static_cast<Output*>(self);
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  if (!sample || !gst_sample_get_buffer(sample.get())) return GST_FLOW_OK;
  auto buffer = BufferRef::retain(gst_sample_get_buffer(sample.get()));
  GstClockTime pts = GST_BUFFER_PTS(buffer.get());
  std::int64_t timestamp_ns =
      GST_CLOCK_TIME_IS_VALID(pts)
          ? std::int64_t(pts + gst_element_get_base_time(GST_ELEMENT(appsink)))
          : monotonicNow_ns();
  out->deliverAudio(buffer, CapsRef::retain(gst_sample_get_caps(sample.get())), timestamp_ns);
  return GST_FLOW_OK;
}

void Output::deliverVideo(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns) {
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps.get())) return;
  VideoFrame frame{buffer, caps, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                   timestamp_ns};
  if (settings_.ndi) {
    std::lock_guard lock(ndiMutex_);
    if (ndi_ && ndi_->sendVideo(frame)) ++delivered_;
  } else if (draw(frame)) {
    ++delivered_;
  }
  published_.publish(frame);
}

bool Output::draw(const VideoFrame& frame) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, frame.caps.get())) return false;
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &info, frame.buffer.get(), GST_MAP_READ)) return false;
  bool drawn = false;
  {
    // One thread delivers at a time; the lock orders drawing against a new fit.
    std::lock_guard lock(displayMutex_);
    // A frame of an older size, converted before a format change, is not drawn.
    if (x_ && window_ && frame.width == picture_.width && frame.height == picture_.height) {
      Display* d = x_.get();
      XImage image{};
      image.width = frame.width;
      image.height = frame.height;
      image.format = ZPixmap;
      image.data = static_cast<char*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
      image.byte_order = LSBFirst;
      image.bitmap_unit = 32;
      image.bitmap_bit_order = LSBFirst;
      image.bitmap_pad = 32;
      image.depth = 24;
      image.bytes_per_line = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
      image.bits_per_pixel = 32;
      image.red_mask = 0xFF0000;
      image.green_mask = 0xFF00;
      image.blue_mask = 0xFF;
      if (XInitImage(&image)) {
        XPutImage(d, window_, DefaultGC(d, DefaultScreen(d)), &image, 0, 0, picture_.x, picture_.y,
                  unsigned(frame.width), unsigned(frame.height));
        XFlush(d);
        drawn = true;
      }
    }
  }
  gst_video_frame_unmap(&mapped);
  return drawn;
}

void Output::deliverAudio(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns) {
  GstAudioInfo info;
  if (!caps || !gst_audio_info_from_caps(&info, caps.get())) return;
  AudioBlock block{buffer, caps, GST_AUDIO_INFO_RATE(&info), GST_AUDIO_INFO_CHANNELS(&info),
                   timestamp_ns};
  {
    std::lock_guard lock(ndiMutex_);
    if (ndi_ && ndi_->sendAudio(block)) ++audioDelivered_;
  }
  published_.publish(block);
}

// --- the pacer ---

void Output::startPacer() {
  {
    std::lock_guard lock(slotMutex_);
    pacerStopping_ = false;
    slotFresh_ = false;
  }
  pacer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lvx-rnd-pace");
    pace();
  });
}

void Output::stopPacer() {
  {
    std::lock_guard lock(slotMutex_);
    pacerStopping_ = true;
  }
  slotWake_.notify_all();
  if (pacer_.joinable()) pacer_.join();
  std::lock_guard lock(slotMutex_);
  slotBuffer_.reset();
  slotCaps_.reset();
  slotFresh_ = false;
}

void Output::pace() {
  // Ticks at the format's rate on the steady clock; each tick delivers the newest frame, or the
  // last one again when none came since (counted as a repeat).
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  std::unique_lock lock(slotMutex_);
  while (!pacerStopping_) {
    if (!rateControl_) {
      slotWake_.wait(lock, [this] { return pacerStopping_ || periodChanged_; });
      periodChanged_ = false;
      next = Clock::now();
      continue;
    }
    next += std::chrono::nanoseconds(period_ns_.load());
    if (slotWake_.wait_until(lock, next, [this] { return pacerStopping_ || periodChanged_; })) {
      if (pacerStopping_) break;
      periodChanged_ = false;
      next = Clock::now();
      continue;
    }
    // After a stall longer than a few frames the schedule starts afresh rather than bursting.
    if (Clock::now() - next > std::chrono::nanoseconds(period_ns_.load() * 4)) next = Clock::now();
    if (!slotBuffer_) continue;
    if (!slotFresh_) ++repeated_;
    slotFresh_ = false;
    BufferRef buffer = slotBuffer_;
    CapsRef caps = slotCaps_;
    lock.unlock();
    deliverVideo(buffer, caps, monotonicNow_ns());
    lock.lock();
  }
}

// --- the display output ---

bool Output::buildDisplay(std::string* why) {
  x_ = openDisplay();
  if (!x_) {
    if (why) *why = "no X display";
    return false;
  }
  Display* d = x_.get();
  const Monitor& m = settings_.monitor;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // no frame, no window manager placement
  attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
  window_ = XCreateWindow(d, DefaultRootWindow(d), m.x, m.y, unsigned(m.width), unsigned(m.height),
                          0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  std::string title = "Lumavex output: display " + std::to_string(settings_.displayNumber);
  XStoreName(d, window_, title.c_str());
  // For window managers that manage it anyway: full screen, no decorations.
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(d, window_, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&fullscreen), 1);
  XMapRaised(d, window_);
  XSync(d, False);
  fitDisplay();
  return true;
}

void Output::fitDisplay() {
  // The format's picture, as large as the monitor allows with its shape kept, centred on black.
  const VideoFormat& v = settings_.video;
  const Monitor& m = settings_.monitor;
  double scale = std::min(double(m.width) / v.width, double(m.height) / v.height);
  int w = std::max(2, int(v.width * scale) & ~1), h = std::max(2, int(v.height * scale) & ~1);
  std::lock_guard lock(displayMutex_);
  picture_ = {(m.width - w) / 2, (m.height - h) / 2, w, h};
  if (x_ && window_) XClearWindow(x_.get(), window_);
}

}  // namespace engine
