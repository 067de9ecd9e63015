// The engine's own connections to the X server, and the monitors it finds there.
//
// Each engine thread that talks to X opens its own connection and is the only one to use it.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// A connection to $DISPLAY, or empty when there is none.
DisplayHandle openDisplay();

// An X error on the engine's or GStreamer's connections (a window destroyed under a sink, a
// monitor that shrank under a grab) must not end the program, which is what Xlib's default
// handler does: this installs, once per process, a handler that logs and goes on. It also makes
// sure Xlib is initialised for threads.
void installXErrorHandler();

struct Monitor {
  std::string name;  // RandR's name for it ("DUMMY1", "HDMI-1"), or "screen"
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The display's monitors, the primary first, then the others in the order RandR lists them.
// When RandR names no primary, the first listed counts as primary. A display without RandR
// monitors is one monitor covering the screen. Empty only without a connection.
std::vector<Monitor> listMonitors(Display* display);

// listMonitors on a connection the engine keeps for such questions; from any thread.
std::vector<Monitor> currentMonitors();

// "1280x720 at 1280,0".
std::string geometryText(const Monitor& m);

// The window's size now, or nothing when the window does not exist.
struct WindowSize {
  int width = 0;
  int height = 0;
};
std::optional<WindowSize> windowSize(Display* display, unsigned long window);

}  // namespace engine
