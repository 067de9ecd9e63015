// What a renderer does with its input, put together from one part per job: the conversion to
// the chosen format (conversion.h, which also thins a faster source to the format's rate), rate
// control (pacer.h, running only while it is on), and the device, the NDI sender
// (ndi_handoff.h) or a full-screen window on one monitor (display_window.h). Every frame and
// block handed to the device is also published to the renderer's own FrameHub, which is how
// tests and tools watch an output.
//
// Threads: the renderer's control thread starts, changes and stops an Output; the source's
// threads hand frames in (inputSink()); the conversion's streaming threads deliver, or hand
// frames to the pacer's thread ("lvx-rnd-pace"), which delivers with rate control.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/clock.h"
#include "engine/core/formats.h"
#include "engine/core/frames.h"
#include "engine/core/x11.h"
#include "engine/output/conversion.h"
#include "engine/output/display_window.h"
#include "engine/output/ndi_handoff.h"
#include "engine/output/pacer.h"

namespace engine {

struct OutputSettings {
  bool ndi = true;        // false: a display output on `monitor`
  Monitor monitor;        // the display output's monitor
  int displayNumber = 0;  // its place in the monitor order, from 1
  std::string ndiName;    // the NDI source's name
  VideoFormat video;
  AudioFormat audio;
  bool rateControl = false;
  friend bool operator==(const OutputSettings&, const OutputSettings&) = default;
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
  // Paces on `clock`'s time: the system's in the program, one a test steps.
  Output(FrameHub& published, Clock& clock) : published_(published), clock_(clock), pacer_(clock) {}
  ~Output() { stop(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Builds and starts everything for `settings`. Blocks while pipelines change state.
  bool start(const OutputSettings& settings, std::string* why);
  void stop();
  bool running() const { return conversion_.running(); }
  const OutputSettings& settings() const { return settings_; }

  // Changes the running output at once.
  void setFormats(const VideoFormat& video, const AudioFormat& audio);
  void setRateControl(bool on);
  void setNdiName(const std::string& name);

  // The first error of a pipeline since the last call.
  std::optional<std::string> takeError() { return conversion_.takeError(); }
  // "publishing as ..." or why not.
  std::string deviceState() const;

  std::shared_ptr<FrameSink> inputSink() const { return conversion_.inputSink(); }
  OutputCounters counters() const;

 private:
  Conversion::Target target() const;
  void startPacer();
  void onConverted(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns);
  void deliverVideo(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns);
  void deliverAudio(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns);
  std::unique_ptr<NdiHandoff> makeSender() const;

  FrameHub& published_;
  Clock& clock_;
  OutputSettings settings_;  // control thread only
  Conversion conversion_;
  Pacer pacer_;
  std::atomic<bool> paced_{false};  // converted frames go to the pacer
  DisplayWindow display_;
  mutable std::mutex ndiMutex_;
  // Only for the NDI output. Changed by the control thread under ndiMutex_; read under it by
  // the streaming threads, and without it by the control thread.
  std::unique_ptr<NdiHandoff> ndi_;

  std::atomic<std::int64_t> delivered_{0};
  std::atomic<std::int64_t> audioDelivered_{0};
};

}  // namespace engine
