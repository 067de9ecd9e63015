// The live preview of a capture source: the source's frames, scaled to fit the bound window with
// their aspect ratio kept, drawn into that window by ximagesink through GStreamer's video
// overlay, with the sound's level meters drawn over the picture when asked.
//
// The preview takes at most 30 frames a second through a one-frame queue that drops the older
// frame, so a slow window never holds up the capture or the outputs.
//
// Threads: the source's control thread builds, reconfigures and stops the pipeline (apply()); the
// source's streaming thread hands frames in (through the sink()); the preview's own streaming
// thread ("lumavex-preview" appsrc) scales, draws the meters and puts the picture in the window.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/frames.h"
#include "engine/core/log.h"

namespace engine {

class Preview {
 public:
  using Levels = std::function<std::array<float, 2>()>;
  // `levels` gives the sound's current peaks (0..1); it is called on the preview's thread.
  // Logs as its capture source.
  Preview(Levels levels, const ObjectLog& log);
  ~Preview();
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // What the preview should be. `display` is the control thread's X connection, used to measure
  // the window; `rebind` says the window was bound again, so its size is measured anew.
  struct Settings {
    unsigned long window = 0;
    bool show = false;
    bool meters = false;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  void apply(Display* display, const Settings& settings, bool rebind);
  void stop();

  // The sink to subscribe to the source's hub.
  std::shared_ptr<FrameSink> sink() const;

  std::int64_t framesShown() const { return shown_.load(); }
  std::int64_t framesDropped() const { return dropped_.load(); }
  // The size the picture is scaled to in the window, 0x0 when not showing.
  std::pair<int, int> pictureSize() const { return {fitWidth_.load(), fitHeight_.load()}; }

 private:
  class Sink;
  bool build(std::string* why);
  void fitTo(int windowWidth, int windowHeight, int frameWidth, int frameHeight);
  static GstPadProbeReturn drawMeters(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer self);

  Levels levels_;
  const ObjectLog& log_;
  std::shared_ptr<Sink> sink_;

  // Control thread only.
  Settings settings_;
  ElementRef pipeline_;
  ElementRef fit_;
  ElementRef videoSink_;
  int windowWidth_ = 0;
  int windowHeight_ = 0;

  std::atomic<unsigned long> window_{0};  // read by the bus handler on the streaming thread
  std::atomic<bool> meters_{false};
  std::atomic<int> fitWidth_{0};
  std::atomic<int> fitHeight_{0};
  std::atomic<std::int64_t> shown_{0};
  std::atomic<std::int64_t> dropped_{0};
};

}  // namespace engine
