// The picture half of a capture source: one monitor of the X display, grabbed by ximagesrc
// (XShm) at a fixed rate and published to the source's FrameHub as BGRx frames.
//
// Threads: the source's control thread starts, restarts and stops it; ximagesrc's streaming
// thread grabs, decorates the pointer and publishes. The pointer decoration's X connection
// belongs to that streaming thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gst/app/gstappsink.h>

#include "engine/frames.h"
#include "engine/x11.h"

namespace engine {

struct CaptureConfig {
  Monitor monitor;
  int framesPerSecond = 60;
  bool showPointer = true;
  bool highlightPointer = false;  // a translucent disc around the pointer
  bool showClicks = false;        // a ring around the pointer while a button is down

  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

class ScreenCapture {
 public:
  explicit ScreenCapture(FrameHub& hub);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Starts grabbing with `config`, replacing what runs. Blocks while the pipeline changes
  // state. Returns false with a reason when it cannot.
  bool start(const CaptureConfig& config, std::string* why);
  void stop();
  bool running() const { return static_cast<bool>(pipeline_); }
  const CaptureConfig& config() const { return config_; }
  // Pointer settings that need no restart.
  void setPointer(bool show, bool highlight, bool clicks);

  // The first error the pipeline reported since the last call, if any.
  std::optional<std::string> takeError();

  std::int64_t framesCaptured() const { return framesCaptured_.load(); }
  // Frame slots the grab missed (late wake-ups), counted from the gaps between timestamps.
  std::int64_t framesMissed() const { return framesMissed_.load(); }

 private:
  struct Streaming;  // what the streaming thread owns
  static GstFlowReturn onSample(GstAppSink* appsink, gpointer self);
  void publish(GstSample* sample, GstClockTime baseTime);

  FrameHub& hub_;
  CaptureConfig config_;                  // control thread only
  ElementRef pipeline_;                   // control thread only
  ElementRef source_;                     // control thread only
  std::unique_ptr<Streaming> streaming_;  // streaming thread only while the pipeline runs
  std::atomic<bool> highlight_{false};
  std::atomic<bool> clicks_{false};
  std::atomic<std::int64_t> framesCaptured_{0};
  std::atomic<std::int64_t> framesMissed_{0};
};

}  // namespace engine
