// The picture half of a capture source: one monitor of the X display, grabbed at a fixed rate
// by a thread of our own and published to the source's FrameHub as BGRx frames.
//
// Why not ximagesrc: it grabs the X server around every frame's recalculation and, under that
// grab, takes Xlib's process-wide lock; a thread of ours inside XOpenDisplay holds that lock
// while waiting for a reply the grabbed server never sends, and the whole process hangs. The
// per-frame grab also stalls every other client of the desktop. Nothing here grabs the server.
//
// Threads:
// - the source's control thread starts, restarts and stops the capture; it opens the grab's X
//   connection and shared image before the grab thread starts and frees them after it ended;
// - "lvx-src-grab" wakes at the capture rate on the engine's clock (clock.h), reads the monitor's
// rectangle
//   of the root window (XShmGetImage, or XGetImage where the server shares no memory with us),
//   draws the pointer, and pushes the frame into an appsrc; it alone uses its X connection
//   while it runs. Frames are published straight from the shared images (up to 8, reused once
//   no frame holds them), uncopied. When the pipeline still holds kQueuedFrames frames, or
//   every shared image is still held downstream, the frame is dropped and counted;
// - the appsrc's streaming thread publishes each frame to the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gst/app/gstappsink.h>

#include "engine/core/clock.h"
#include "engine/core/frames.h"
#include "engine/core/log.h"
#include "engine/core/worker.h"
#include "engine/core/x11.h"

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
  // Frames waiting between the grab thread and the hub; more would only add latency.
  static constexpr unsigned kQueuedFrames = 2;

  // Grabs on `clock`'s time: the system's in the program, one a test steps.
  // Logs as `log`, its capture source.
  ScreenCapture(FrameHub& hub, Clock& clock, const ObjectLog& log);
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

  // The first error the grab or the pipeline reported since the last call, if any. A grab
  // that failed (most often: the monitor shrank under it) has stopped grabbing.
  std::optional<std::string> takeError();

  std::int64_t framesCaptured() const { return framesCaptured_.load(); }
  // Frame slots that published no frame, counted from the gaps between timestamps: late
  // wake-ups of the grab, and the frames it dropped because the pipeline was full.
  std::int64_t framesMissed() const { return framesMissed_.load(); }
  // Of those, the ones dropped because the pipeline was full.
  std::int64_t framesDropped() const { return framesDropped_.load(); }

 private:
  class Grabber;  // the grab's X connection and shared images
  static GstFlowReturn onSample(GstAppSink* appsink, gpointer self);
  void publish(GstSample* sample, GstClockTime baseTime);
  void grabLoop(GstClockTime baseTime);
  void fail(std::string why);

  FrameHub& hub_;
  const ObjectLog& log_;
  // Written by the control thread while no grab thread runs (its pointer fields also while
  // one does: the grab reads the atomics below instead); the grab thread reads the monitor and
  // the rate.
  CaptureConfig config_;
  ElementRef pipeline_;               // control thread only
  ElementRef appsrc_;                 // set by the control thread while no grab thread runs
  std::unique_ptr<Grabber> grabber_;  // the grab thread's alone while it runs
  Worker grabThread_;                 // "lvx-src-grab"; started and stopped by the control thread
  GstClockTime lastPts_ = GST_CLOCK_TIME_NONE;  // the appsrc's streaming thread only

  std::mutex mutex_;
  std::string error_;  // guarded by mutex_

  std::atomic<bool> showPointer_{true};
  std::atomic<bool> highlight_{false};
  std::atomic<bool> clicks_{false};
  std::atomic<std::int64_t> framesCaptured_{0};
  std::atomic<std::int64_t> framesMissed_{0};
  std::atomic<std::int64_t> framesDropped_{0};
  std::atomic<std::int64_t> queueFull_{0};  // of framesDropped_, those for a full pipeline
};

}  // namespace engine
