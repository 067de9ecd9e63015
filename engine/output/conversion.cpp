#include "engine/output/conversion.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <mutex>

#include "engine/core/pipeline.h"
#include "engine/output/bgrx_to_y42b.h"
#include "engine/output/rate_thinning.h"

namespace engine {

// Takes the source's frames and sound into the pipeline's appsrcs, thinning the frames to the
// format's rate on the way when asked to.
class Conversion::Input final : public FrameSink {
 public:
  void attach(ElementRef video, ElementRef audio, GstClockTime baseTime) {
    std::lock_guard lock(mutex_);
    video_ = std::move(video);
    audio_ = std::move(audio);
    sourceCaps_.reset();
    pushedCaps_.reset();
    baseTime_ = baseTime;
    thinning_.restart();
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
    thinning_.setPeriod(format ? format->framePeriod_ns() : 0);
    pushedCaps_.reset();
  }

  void onVideo(const VideoFrame& frame) override {
    ++framesIn_;
    std::lock_guard lock(mutex_);
    if (!video_) return;
    if (!sourceCaps_ || !gst_caps_is_equal(sourceCaps_.get(), frame.caps.get())) {
      sourceCaps_ = frame.caps;
      sourcePeriod_ns_ = periodOf(sourceCaps_);
      pushedCaps_.reset();
      thinning_.restart();
    }
    if (!thinning_.take(frame.timestamp_ns, sourcePeriod_ns_)) {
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
    // The oldest waiting frame goes when a newer one comes (leaky-type=downstream).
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

 private:
  static std::int64_t periodOf(const CapsRef& caps) {
    int n = 0, d = 0;
    GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    if (gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 && d > 0)
      return std::int64_t(1'000'000'000) * d / n;
    return 0;
  }
  GstClockTime runningTime(std::int64_t timestamp_ns) const {
    return timestamp_ns > std::int64_t(baseTime_) ? GstClockTime(timestamp_ns) - baseTime_ : 0;
  }

  std::mutex mutex_;
  ElementRef video_;                  // guarded by mutex_
  ElementRef audio_;                  // guarded by mutex_
  CapsRef sourceCaps_;                // guarded by mutex_: the caps of the source's latest frame
  std::int64_t sourcePeriod_ns_ = 0;  // guarded by mutex_: its frame period, 0 if unknown
  CapsRef pushedCaps_;                // guarded by mutex_: the same with the format's rate
  GstClockTime baseTime_ = 0;         // guarded by mutex_
  int rateNumerator_ = 0;             // guarded by mutex_; 0 with rate control
  int rateDenominator_ = 1;           // guarded by mutex_
  RateThinning thinning_;             // guarded by mutex_
  std::atomic<std::int64_t> framesIn_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> rateDropped_{0};
};

Conversion::Conversion() : input_(std::make_shared<Input>()) {}

Conversion::~Conversion() {
  stop();
}

std::shared_ptr<FrameSink> Conversion::inputSink() const {
  return input_;
}

std::int64_t Conversion::framesIn() const {
  return input_->framesIn();
}

std::int64_t Conversion::framesDropped() const {
  return input_->dropped();
}

bool Conversion::start(const Target& target, Handler video, Handler audio, std::string* why) {
  stop();
  target_ = target;
  video_ = std::move(video);
  audio_ = std::move(audio);
  if (target.ndi && !registerBgrxToY42bElement()) {
    *why = "cannot register the BGRx to Y42B converter";
    return false;
  }
  // Video: any input size to the target's size (borders keep the picture's shape). The rate
  // is set before this, by the input (or by the pacer with rate control).
  std::string description =
      "appsrc name=vin is-live=true format=time do-timestamp=false block=false max-buffers=" +
      std::to_string(kVideoQueue) + " max-bytes=0 max-time=0 leaky-type=downstream ! " +
      // The NDI sender's planes come from the screen's pixels in one pass; a picture that
      // needs scaling is then scaled in those planes, half the bytes of the screen's.
      std::string(target.ndi ? "lvxbgrxtoy42b ! " : "") +
      "videoconvertscale ! capsfilter name=vcaps ! "
      "appsink name=vout max-buffers=2 drop=true sync=false async=false enable-last-sample=false";
  if (target.ndi) {
    // Sound: resampled and mixed to the format, quantised to its sample size, then handed on
    // as 32-bit float, which is what the NDI sender carries.
    description +=
        " appsrc name=ain is-live=true format=time do-timestamp=false block=false max-buffers=" +
        std::to_string(kAudioQueue) +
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
  videoCallbacks.new_sample = &Conversion::onVideo;
  gst_app_sink_set_callbacks(GST_APP_SINK(child(pipeline, "vout").get()), &videoCallbacks, this,
                             nullptr);
  if (target.ndi) {
    audioCaps_ = child(pipeline, "acaps");
    GstAppSinkCallbacks audioCallbacks{};
    audioCallbacks.new_sample = &Conversion::onAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(child(pipeline, "aout").get()), &audioCallbacks, this,
                               nullptr);
  }
  pipeline_ = std::move(pipeline);
  apply(target);
  if (!play(pipeline_, why)) {
    stop();
    return false;
  }
  input_->attach(child(pipeline_, "vin"), target.ndi ? child(pipeline_, "ain") : ElementRef{},
                 gst_element_get_base_time(pipeline_.get()));
  return true;
}

void Conversion::stop() {
  input_->detach();
  shutDown(pipeline_);
  pipeline_.reset();
  videoCaps_.reset();
  audioCaps_.reset();
}

void Conversion::apply(const Target& target) {
  target_ = target;
  auto caps = CapsRef::adopt(
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, target.ndi ? "Y42B" : "BGRx",
                          "width", G_TYPE_INT, target.width, "height", G_TYPE_INT, target.height,
                          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  if (target.ndi) gst_caps_set_simple(caps.get(), "colorimetry", G_TYPE_STRING, "bt709", nullptr);
  input_->setRate(target.thin ? &target.video : nullptr);
  if (videoCaps_) g_object_set(videoCaps_.get(), "caps", caps.get(), nullptr);
  if (audioCaps_) {
    const AudioFormat& a = target.audio;
    auto audio = CapsRef::adopt(
        gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, a.isFloat ? "F32LE" : "S16LE",
                            "rate", G_TYPE_INT, a.sampleRate_hz, "channels", G_TYPE_INT, a.channels,
                            "layout", G_TYPE_STRING, "interleaved", nullptr));
    g_object_set(audioCaps_.get(), "caps", audio.get(), nullptr);
  }
}

std::optional<std::string> Conversion::takeError() {
  if (!pipeline_) return std::nullopt;
  return pipelineError(pipeline_);
}

namespace {

// Hands the sample's buffer, caps and CLOCK_MONOTONIC time to `handler`; false when the sink
// had no sample.
bool handOn(GstAppSink* appsink, const Conversion::Handler& handler) {
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  if (!sample || !gst_sample_get_buffer(sample.get())) return false;
  auto buffer = BufferRef::retain(gst_sample_get_buffer(sample.get()));
  auto caps = CapsRef::retain(gst_sample_get_caps(sample.get()));
  const GstClockTime pts = GST_BUFFER_PTS(buffer.get());
  // Buffers that carry no time (none of ours) count as shown now.
  const std::int64_t timestamp_ns =
      GST_CLOCK_TIME_IS_VALID(pts)
          ? std::int64_t(pts + gst_element_get_base_time(GST_ELEMENT(appsink)))
          : std::int64_t(gst_element_get_current_clock_time(GST_ELEMENT(appsink)));
  handler(buffer, caps, timestamp_ns);
  return true;
}

}  // namespace

GstFlowReturn Conversion::onVideo(GstAppSink* appsink, gpointer self) {
  auto* conversion = static_cast<Conversion*>(self);
  // Counted once handed on, so that a frame counted as converted is already with the device
  // or the pacer.
  if (handOn(appsink, conversion->video_)) ++conversion->converted_;
  return GST_FLOW_OK;
}

GstFlowReturn Conversion::onAudio(GstAppSink* appsink, gpointer self) {
  handOn(appsink, static_cast<Conversion*>(self)->audio_);
  return GST_FLOW_OK;
}

}  // namespace engine
