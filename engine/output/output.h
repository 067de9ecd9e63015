// What a renderer does with its input: converts the source's frames and sound to the chosen
// format, paces them when rate control is on, and hands them to the device — the NDI sender,
// or a borderless full-screen window on one monitor. Every frame handed on is also published to
// the renderer's own FrameHub, which is how tests and tools watch an output.
//
// Threads: the renderer's control thread starts, changes and stops an Output; the source's
// threads hand frames in (inputSink()); the conversion pipeline's streaming threads convert and,
// without rate control, deliver; the pacer thread ("lvx-rnd-pace") delivers with rate control.
// Delivering to a display output draws into its window on the output's own X connection.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gst/app/gstappsink.h>
#include "engine/core/formats.h"

#include "engine/core/frames.h"
#include "engine/core/x11.h"

namespace engine {

class NdiHandoff;

struct OutputSettings {
  bool ndi = true;        // false: a display output on `monitor`
  Monitor monitor;        // the display output's monitor
  int displayNumber = 0;  // its place in the monitor order, from 1
  std::string ndiName;    // the NDI source's name
  VideoFormat video;
  AudioFormat audio;
  bool rateControl = false;
};

struct OutputCounters {
  std::int64_t framesIn = 0;         // frames the source handed in
  std::int64_t framesConverted = 0;  // frames out of the conversion
  std::int64_t framesDelivered = 0;  // frames the device took
  std::int64_t framesDropped = 0;    // lost in a queue, to the format's rate, or by the pacer
  std::int64_t framesRepeated = 0;   // shown again by the pacer
  std::int64_t audioBlocksDelivered = 0;
  std::int64_t receivers = 0;  // NDI receivers connected now
};

class Output {
 public:
  explicit Output(FrameHub& published);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Builds and starts everything for `settings`. Blocks while pipelines change state.
  bool start(const OutputSettings& settings, std::string* why);
  void stop();
  bool running() const { return static_cast<bool>(convert_); }
  const OutputSettings& settings() const { return settings_; }

  // Changes the running output at once.
  void setFormats(const VideoFormat& video, const AudioFormat& audio);
  void setRateControl(bool on);
  void setNdiName(const std::string& name);

  // The first error of a pipeline since the last call.
  std::optional<std::string> takeError();
  // "publishing as ..." or why not.
  std::string deviceState() const;

  std::shared_ptr<FrameSink> inputSink() const;
  OutputCounters counters() const;

 private:
  class Input;
  struct Slot;
  bool buildConversion(std::string* why);
  bool buildDisplay(std::string* why);
  void fitDisplay();
  bool draw(const VideoFrame& frame);
  void applyCaps();
  void startPacer();
  void stopPacer();
  void pace();
  void deliverVideo(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns);
  void deliverAudio(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns);
  static GstFlowReturn onVideo(GstAppSink* appsink, gpointer self);
  static GstFlowReturn onAudio(GstAppSink* appsink, gpointer self);

  FrameHub& published_;
  std::shared_ptr<Input> input_;

  // Control thread only.
  OutputSettings settings_;
  ElementRef convert_;
  ElementRef videoCaps_;
  ElementRef audioCaps_;
  mutable std::mutex ndiMutex_;
  std::unique_ptr<NdiHandoff> ndi_;  // guarded by ndiMutex_; empty when the sender is missing

  std::atomic<bool> rateControl_{false};
  std::atomic<std::int64_t> period_ns_{0};

  // The newest converted frame, waiting for the pacer's next tick.
  std::mutex slotMutex_;
  std::condition_variable slotWake_;
  BufferRef slotBuffer_;        // guarded by slotMutex_
  CapsRef slotCaps_;            // guarded by slotMutex_
  bool slotFresh_ = false;      // guarded by slotMutex_: not delivered yet
  bool pacerStopping_ = false;  // guarded by slotMutex_
  bool periodChanged_ = false;  // guarded by slotMutex_
  std::thread pacer_;

  // The display output's window, drawn by whichever thread delivers.
  std::mutex displayMutex_;
  DisplayHandle x_;    // guarded by displayMutex_ once delivery runs
  Window window_ = 0;  // guarded by displayMutex_
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  } picture_;  // guarded by displayMutex_: where the picture goes in the window

  std::atomic<std::int64_t> converted_{0};
  std::atomic<std::int64_t> delivered_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> repeated_{0};
  std::atomic<std::int64_t> audioDelivered_{0};
};

}  // namespace engine
