/*
 * Reads one PipeWire node through a GStreamer pipeline and republishes its newest picture to the
 * FrameHub at the capture rate. The appsink callback runs on streaming threads and only swaps the
 * newest sample and its size under mutex_. The cast thread copies both out under the same lock and
 * turns them into frames. start() replaces whatever runs: it builds and plays the pipeline, then
 * starts the node watch and the cast thread. stop() undoes this, thread first.
 */
#include "engine/capture/pipewire_capture.h"

#include <gst/video/video.h>

#include <cstdio>
#include <utility>

#include "engine/core/log.h"
#include "engine/core/pipeline.h"

namespace engine {

PipeWireCapture::PipeWireCapture(FrameHub& hub, Clock& clock, const ObjectLog& log)
    : hub_(hub), log_(log), castThread_(clock) {}

PipeWireCapture::~PipeWireCapture() {
  stop();
}

bool PipeWireCapture::start(CastRemotes remotes, std::uint32_t node, int framesPerSecond,
                            std::string* why) {
  // remote_ is taken before the checks, so even a failed start leaves the descriptor owned here,
  // closed by the next stop() or the destructor.
  stop();
  remote_ = std::move(remotes.pictures);
  framesPerSecond_ = framesPerSecond;
  if (!remote_ || framesPerSecond <= 0) {
    *why = "nothing to capture";
    return false;
  }
  // pipewiresrc connects over a copy of the descriptor, so ours stays open until stop(). The
  // appsink keeps only the newest picture: the cast thread takes pictures, not a queue of them.
  char description[512];
  std::snprintf(description, sizeof description,
                "pipewiresrc name=src fd=%d path=%u do-timestamp=false ! "
                "videoconvert ! video/x-raw,format=BGRx ! "
                "appsink name=out max-buffers=1 drop=true sync=false async=false "
                "enable-last-sample=false",
                remote_.get(), node);
  auto pipeline = makePipeline(description, "lumavex-screencast", why);
  if (!pipeline) return false;
  auto sink = child(pipeline, "out");
  // The callback gets `this` as user data and is set before playing, so no sample arrives
  // unhandled; the pipeline must be shut down before this object goes.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &PipeWireCapture::onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);
  {
    // Cleared before playing so that a picture from the previous run is never published for the
    // new one.
    std::lock_guard lock(mutex_);
    newest_.reset();
    size_ = {};
  }
  if (!play(pipeline, why)) {
    // pipeline_ is not set yet, so the failed pipeline is shut down here; neither the watch nor
    // the thread has started.
    shutDown(pipeline);
    return false;
  }
  pipeline_ = std::move(pipeline);
  // Reset so that the new node's end is reported once by takeError().
  endReported_ = false;
  std::string watchWhy;
  // A watch that cannot start is only logged; the capture runs unwatched.
  if (remotes.watch && !watch_.start(std::move(remotes.watch), node, &watchWhy))
    log_.warn("the stream is not watched: %s", watchWhy.c_str());
  castThread_.start("lvx-src-cast", [this] { castLoop(); });
  log_.debug("capturing PipeWire node %u at %d fps", node, framesPerSecond);
  return true;
}

void PipeWireCapture::stop() {
  if (castThread_.running()) {
    log_.debug("the screen cast stops: %lld frames published from %lld pictures, %lld slots missed",
               (long long)framesCaptured_.load(), (long long)picturesReceived_.load(),
               (long long)framesMissed_.load());
    // The thread stops before the pipeline goes. newest_ is released last, under the lock, so its
    // mapped buffer goes back to PipeWire.
    castThread_.stop();
  }
  watch_.stop();
  if (pipeline_) {
    shutDown(pipeline_);
    pipeline_.reset();
  }
  remote_.reset();
  std::lock_guard lock(mutex_);
  newest_.reset();
}

std::optional<std::string> PipeWireCapture::takeError() {
  if (!pipeline_) return std::nullopt;
  // A pipeline error wins over the node's end. gone() keeps returning its reason, so endReported_
  // makes that reason come out only once.
  if (auto error = pipelineError(pipeline_)) return error;
  if (auto gone = watch_.gone(); gone && !endReported_) {
    endReported_ = true;
    return gone;
  }
  return std::nullopt;
}

PipeWireCapture::Size PipeWireCapture::pictureSize() const {
  std::lock_guard lock(mutex_);
  return size_;
}

GstFlowReturn PipeWireCapture::onSample(GstAppSink* appsink, gpointer data) {
  auto* self = static_cast<PipeWireCapture*>(data);
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  GstVideoInfo info;
  GstCaps* caps = sample ? gst_sample_get_caps(sample.get()) : nullptr;
  // Samples without caps, buffer or readable video info are dropped; GST_FLOW_OK keeps the stream
  // flowing either way.
  if (!caps || !gst_sample_get_buffer(sample.get()) || !gst_video_info_from_caps(&info, caps))
    return GST_FLOW_OK;
  ++self->picturesReceived_;
  std::lock_guard lock(self->mutex_);
  // Replaces the previous picture, whose buffer goes once no frame still holds it.
  self->newest_ = std::move(sample);
  self->size_ = {GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)};
  return GST_FLOW_OK;
}

void PipeWireCapture::castLoop() {
  const Clock& clock = castThread_.clock();
  // What frames go out with, made again when the picture or the rate changes: the picture,
  // shared (and so mapped) once for all the slots that show it, and its caps at the capture
  // rate, made again only when the picture's caps changed.
  SampleRef shownSample;  // held, so that its address names it
  int shownRate = 0;
  BufferRef shown;
  CapsRef pictureCaps;  // held, so that its address names it
  CapsRef caps;
  std::int64_t next_ns = clock.now_ns();
  for (;;) {
    // Read each slot, so setRate() applies from the next one. At 60 fps the period is 16,666,666
    // ns.
    const int rate = framesPerSecond_;
    const std::int64_t period_ns = 1'000'000'000LL / rate;
    if (castThread_.waitUntil(next_ns) == Worker::Woke::Stop) return;
    const std::int64_t late_ns = clock.now_ns() - next_ns;
    // Whole slots overslept are counted and skipped. Waking 40 ms late at 60 fps gives 2 missed,
    // next_ns moves 2 periods, then one more: the next slot is 10 ms ahead.
    if (late_ns >= period_ns) {
      framesMissed_ += late_ns / period_ns;
      next_ns += (late_ns / period_ns) * period_ns;
    }
    next_ns += period_ns;

    SampleRef sample;
    Size size;
    {
      std::lock_guard lock(mutex_);
      sample = newest_;
      size = size_;
    }
    if (!sample) continue;  // no picture yet
    // Identity compare: the same sample at the same rate reuses its shared buffer and caps.
    if (sample.get() != shownSample.get() || rate != shownRate) {
      GstCaps* current = gst_sample_get_caps(sample.get());
      if (current != pictureCaps.get() || rate != shownRate) {
        caps = CapsRef::adopt(gst_caps_copy(current));
        gst_caps_set_simple(caps.get(), "framerate", GST_TYPE_FRACTION, rate, 1, nullptr);
        pictureCaps = CapsRef::retain(current);
      }
      shown = shareBuffer(gst_sample_get_buffer(sample.get()), GST_CLOCK_TIME_NONE,
                          GstClockTime(period_ns));
      shownSample = std::move(sample);
      shownRate = rate;
    }
    if (!shown) continue;  // a picture that cannot be read
    const std::int64_t at_ns = clock.now_ns();
    VideoFrame frame;
    frame.buffer = shown;
    frame.caps = caps;
    frame.width = size.width;
    frame.height = size.height;
    // Stamped with the engine clock at publishing (pipewiresrc is told not to timestamp), so
    // repeats get fresh, rising times.
    frame.timestamp_ns = at_ns;
    ++framesCaptured_;
    hub_.publish(frame);
  }
}

}  // namespace engine
