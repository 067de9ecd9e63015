// The picture half of a capture source on a Wayland desktop: the PipeWire stream of one monitor
// that the screen-cast portal opened (portal_screen_cast.h), read with GStreamer's pipewiresrc,
// converted to BGRx where the compositor sends another layout, and published to the source's
// FrameHub at the capture rate, like the X11 grab (screen_capture.h). The stream's node is
// watched on a second connection (pipewire_node_watch.h): its end is an error like the
// pipeline's own.
//
// A compositor sends a picture only when the screen changed, so a still screen would stop the
// flow that the outputs pace themselves by. The newest picture is therefore published again at
// every slot of the capture rate, stamped with the engine clock's time of that slot, as the
// X11 grab does with a still screen.
//
// Threads:
// - the source's control thread starts, changes and stops the capture;
// - the pipeline's streaming threads (pipewiresrc's, and the appsink's) keep the newest picture
//   in `newest_`. Pictures are not copied out of PipeWire's buffers: each frame holds its
//   picture's buffer, mapped, until its last reference goes (shareBuffer). That keeps few of
//   them from the compositor (mutter gives a stream 16): the one on its way here, the newest,
//   and those of the last few frames, since every queue a frame waits in downstream is bounded
//   and drops its oldest (engine/README.md);
// - "lvx-src-cast" wakes at the capture rate on the engine's clock and publishes the newest
//   picture to the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <gst/app/gstappsink.h>

#include "engine/capture/pipewire_node_watch.h"
#include "engine/capture/portal_screen_cast.h"
#include "engine/core/clock.h"
#include "engine/core/frames.h"
#include "engine/core/log.h"
#include "engine/core/worker.h"

namespace engine {

class PipeWireCapture {
 public:
  // Logs as `log`, its capture source.
  PipeWireCapture(FrameHub& hub, Clock& clock, const ObjectLog& log);
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // Reads node `node` over `remotes.pictures` and watches it over `remotes.watch` (the
  // portal's PipeWire connections, which the capture owns from now on, also when it fails;
  // without the second the node is not watched) and publishes at `framesPerSecond`, replacing
  // what runs. Blocks while the pipeline changes state. False with a reason when it cannot.
  bool start(CastRemotes remotes, std::uint32_t node, int framesPerSecond, std::string* why);
  void stop();
  bool running() const { return static_cast<bool>(pipeline_); }
  // A new capture rate, taken from the next slot on.
  void setRate(int framesPerSecond) { framesPerSecond_ = framesPerSecond; }
  int rate() const { return framesPerSecond_; }

  // The first error the pipeline reported since the last call (the format could not be agreed
  // on, PipeWire failed), or the end of the stream's node, if any.
  std::optional<std::string> takeError();

  // The size of the newest picture; 0x0 before the first.
  struct Size {
    int width = 0;
    int height = 0;
  };
  Size pictureSize() const;

  // Frames published (new pictures and repeats).
  std::int64_t framesCaptured() const { return framesCaptured_.load(); }
  // Pictures the compositor sent.
  std::int64_t picturesReceived() const { return picturesReceived_.load(); }
  // Slots that published no frame because the thread woke a slot or more late.
  std::int64_t framesMissed() const { return framesMissed_.load(); }

 private:
  static GstFlowReturn onSample(GstAppSink* appsink, gpointer self);
  void castLoop();

  FrameHub& hub_;
  const ObjectLog& log_;
  ElementRef pipeline_;  // control thread only
  UniqueFd remote_;      // control thread only; closed after the pipeline stopped
  PipeWireNodeWatch watch_;   // control thread only
  bool endReported_ = false;  // control thread only: the node's end was told by takeError()
  Worker castThread_;    // "lvx-src-cast"; started and stopped by the control thread
  std::atomic<int> framesPerSecond_{60};

  mutable std::mutex mutex_;
  SampleRef newest_;  // guarded by mutex_: the newest picture, BGRx
  Size size_;         // guarded by mutex_

  std::atomic<std::int64_t> framesCaptured_{0};
  std::atomic<std::int64_t> picturesReceived_{0};
  std::atomic<std::int64_t> framesMissed_{0};
};

}  // namespace engine
