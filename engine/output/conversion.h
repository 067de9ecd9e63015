// A renderer's conversion pipeline: the source's frames and sound come in through inputSink(),
// are brought to the format (size, rate, sample rate, channels, sample size) and go out to the
// handlers given to start(), on the pipeline's streaming threads.
//
// Queues and their drop policies:
// - into the pipeline, the video appsrc keeps kVideoQueue frames and drops the oldest when a
//   newer one comes (counted); the audio appsrc keeps kAudioQueue blocks (200 ms) likewise;
// - without rate control, frames beyond the format's rate are dropped before anything converts
//   them (rate_thinning.h, counted);
// - out of the pipeline, each appsink keeps at most 2 frames (20 blocks) for its handler.
//
// The NDI output converts to Y42B with the lumavex element (bgrx_to_y42b.h) and carries sound;
// a display output converts to BGRx at the window's picture size and carries no sound.
//
// Threads: start(), stop() and apply() on the renderer's control thread; the source's threads
// hand frames to inputSink(); the handlers run on the pipeline's streaming threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gst/app/gstappsink.h>

#include "engine/core/formats.h"
#include "engine/core/frames.h"

namespace engine {

class Conversion {
 public:
  static constexpr unsigned kVideoQueue = 2;
  static constexpr unsigned kAudioQueue = 20;  // 10 ms blocks

  // What comes out: the buffer, its caps, and its CLOCK_MONOTONIC time.
  using Handler =
      std::function<void(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns)>;

  struct Target {
    bool ndi = true;  // Y42B with sound; else BGRx without
    int width = 0;    // the picture's size out
    int height = 0;
    VideoFormat video;  // its rate, taken when `thin`
    AudioFormat audio;
    bool thin = true;  // bring the source down to the format's rate (off under rate control)
  };

  Conversion();
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Builds and plays the pipeline for `target`. Blocks while the pipeline changes state.
  bool start(const Target& target, Handler video, Handler audio, std::string* why);
  void stop();
  bool running() const { return static_cast<bool>(pipeline_); }
  // Changes the running pipeline's output at once.
  void apply(const Target& target);

  // The first error of the pipeline since the last call.
  std::optional<std::string> takeError();
  std::shared_ptr<FrameSink> inputSink() const;

  std::int64_t framesIn() const;
  std::int64_t framesConverted() const { return converted_.load(); }
  // Lost in the input queue or to the format's rate.
  std::int64_t framesDropped() const;

 private:
  class Input;
  static GstFlowReturn onVideo(GstAppSink* appsink, gpointer self);
  static GstFlowReturn onAudio(GstAppSink* appsink, gpointer self);

  std::shared_ptr<Input> input_;
  // Control thread only.
  Target target_;
  ElementRef pipeline_;
  ElementRef videoCaps_;
  ElementRef audioCaps_;
  // Set before the pipeline plays, read on its streaming threads.
  Handler video_;
  Handler audio_;
  std::atomic<std::int64_t> converted_{0};
};

}  // namespace engine
