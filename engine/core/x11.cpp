#include "engine/core/x11.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>

#include "engine/core/log.h"

namespace engine {

DisplayHandle openDisplay() {
  installXErrorHandler();
  DisplayHandle d(XOpenDisplay(nullptr));
  if (!d) log.warn("cannot open the X display %s", XDisplayName(nullptr));
  return d;
}

namespace {
int logXError(Display* display, XErrorEvent* e) {
  char text[256];
  XGetErrorText(display, e->error_code, text, sizeof text);
  log.debug("X error ignored: %s (request %d.%d, resource 0x%lx)", text, e->request_code,
            e->minor_code, e->resourceid);
  return 0;
}
}  // namespace

void installXErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Several engine threads open, use and close their own connections at once; Xlib's shared
    // state (extension tables among them) is only locked once threads are initialised. A no-op
    // where libX11 already did it, or the program did.
    XInitThreads();
    XSetErrorHandler(logXError);
  });
}

std::vector<Monitor> listMonitors(Display* display) {
  std::vector<Monitor> out;
  if (!display) return out;
  int event = 0, error = 0;
  if (XRRQueryExtension(display, &event, &error)) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(
        XRRGetMonitors(display, DefaultRootWindow(display), True, &count), XRRFreeMonitors);
    for (int i = 0; list && i < count; ++i) {
      const XRRMonitorInfo& m = list.get()[i];
      if (m.width <= 0 || m.height <= 0) continue;
      Monitor mon;
      if (char* name = XGetAtomName(display, m.name)) {
        mon.name = name;
        XFree(name);
      }
      mon.x = m.x;
      mon.y = m.y;
      mon.width = m.width;
      mon.height = m.height;
      mon.primary = m.primary;
      out.push_back(mon);
    }
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(display);
    out.push_back(Monitor{"screen", 0, 0, WidthOfScreen(s), HeightOfScreen(s), true});
  }
  auto primary = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (primary == out.end()) {
    out.front().primary = true;
  } else {
    std::rotate(out.begin(), primary, primary + 1);
  }
  return out;
}

std::vector<Monitor> currentMonitors() {
  // One connection for every caller, opened once and kept for the life of the process (the
  // module is never unloaded): opening and closing connections while other threads do the same
  // is where Xlib's extension bookkeeping has proved fragile, and closing it at exit could meet
  // a server that is already gone.
  static std::mutex mutex;
  static Display* display = nullptr;
  std::lock_guard lock(mutex);
  if (!display) display = openDisplay().release();
  return listMonitors(display);
}

std::string geometryText(const Monitor& m) {
  return std::to_string(m.width) + "x" + std::to_string(m.height) + " at " + std::to_string(m.x) +
         "," + std::to_string(m.y);
}

std::optional<WindowSize> windowSize(Display* display, unsigned long window) {
  if (!display || !window) return {};
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a)) return {};
  return WindowSize{a.width, a.height};
}

}  // namespace engine
