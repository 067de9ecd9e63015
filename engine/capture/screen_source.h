// Where the capture source's picture comes from: the X display's monitors, grabbed with XShm
// (x11_screen.cpp), or a monitor the screen-cast portal shares through PipeWire
// (portal_screen.cpp). capturePathFromEnvironment() picks one when the source is made; the
// source's control thread drives it with a pass per tick and reads back where it stands.
//
// Threads: every call on the capture source's control thread, except counters(), from any.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/capture/portal_screen_cast.h"
#include "engine/core/clock.h"
#include "engine/core/engine_object.h"
#include "engine/core/frames.h"
#include "engine/core/log.h"
#include "engine/core/x11.h"

namespace engine {

// What the capture source wants of its screen.
struct ScreenWish {
  bool started = false;
  int screenIndex = 0;  // 0: the primary monitor
  int framesPerSecond = 60;
  bool showPointer = true;
  bool highlightPointer = false;
  bool showClicks = false;
  bool rebind = false;  // the preview was bound again: a failed capture is tried at once
};

// Where the screen stands after a pass.
struct ScreenStatus {
  Phase phase = Phase::Idle;
  std::string reason;              // why it failed, or why the cast ended
  std::string detail;              // what the state text says after the phase
  std::optional<Monitor> monitor;  // the monitor captured, or to be captured
  int monitorNumber = 0;           // its place in the monitor order, from 1
  int missingMonitor = 0;          // the monitor asked for, from 1, when it is missing
};

struct ScreenCounters {
  std::int64_t picturesIn = 0;    // grabs on X11; pictures the compositor sent on Wayland
  std::int64_t framesOut = 0;     // frames published
  std::int64_t framesMissed = 0;  // slots of the capture rate that went without a frame
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Makes the capture match `wish`; `display` is the control thread's X connection, or null.
  virtual ScreenStatus reconcile(Display* display, const ScreenWish& wish) = 0;
  // Stops capturing, for good or until the next pass that wants it.
  virtual void stop() = 0;
  virtual ScreenCounters counters() const = 0;
};

// The screen sources, publishing into `hub` and logging as their capture source. The portal's
// calls `changed` when the portal's conversation moved on, to wake the control thread.
std::unique_ptr<ScreenSource> makeX11Screen(FrameHub& hub, Clock& clock, const ObjectLog& log);
std::unique_ptr<ScreenSource> makePortalScreen(FrameHub& hub, Clock& clock, const ObjectLog& log,
                                               std::function<void()> changed);

}  // namespace engine
