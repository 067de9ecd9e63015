/*
 * Shows known pictures on an X server and reads back what the server holds. PictureWindow opens a
 * connection of its own, paints the four quadrant colours (or one colour) into a pixmap and maps
 * an override-redirect window with that pixmap as its background. The read-side checks (readImage,
 * windowGeometry, framedGeometry, the name searches) share one cached connection per display name,
 * taken through connect() under a mutex that stays held while the caller uses it. Each check
 * ignores X errors until an XSync has flushed its requests, so a window that vanished mid-query
 * gives an empty result instead of ending the process. closeConnection must run before that server
 * stops, and TopLevelWatch keeps its own connection to replay root substructure events.
 */
#include "tests/support/pictures.h"

#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace lumavex::test {

namespace {
// Deleter for a unique_ptr over a Display; closes the connection only when it is non-null.
struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// The checks poll; one kept connection per display spares the server (and Xlib) a connection
// opened and closed on every poll.
struct SharedConnection {
  // Held for as long as the SharedConnection lives, so one caller at a time uses the cached
  // Display; it is released when the check's local goes out of scope.
  std::unique_lock<std::mutex> lock;
  Display* display;
  Display* get() const { return display; }
};
// A function-local static, so the mutex exists before its first use whatever the order of static
// initialisation.
std::mutex& connectionsMutex() {
  static std::mutex mutex;
  return mutex;
}
// Kept until the server is about to stop (closeConnection): closing one after its server
// stopped would end the process. Never destroyed, for the same reason.
std::map<std::string, Display*>& connections() {
  static auto* map = new std::map<std::string, Display*>;
  return *map;
}
// operator[] inserts a null entry for a name seen for the first time, and XOpenDisplay fills it.
// When opening fails the null entry stays, so the next call tries again; the lock is released as
// the exception leaves.
SharedConnection connect(const std::string& display) {
  std::unique_lock lock(connectionsMutex());
  auto* connections = &lumavex::test::connections();
  Display*& d = (*connections)[display];
  if (!d) d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open X display " + display);
  // The lock moves into the result, so the mutex stays held until the caller's SharedConnection is
  // destroyed.
  return {std::move(lock), d};
}

}  // namespace

// Does nothing for a display never connected to; a null entry left by a failed open is just
// erased.
void closeConnection(const std::string& display) {
  std::lock_guard lock(connectionsMutex());
  auto it = connections().find(display);
  if (it == connections().end()) return;
  if (it->second) XCloseDisplay(it->second);
  connections().erase(it);
}

namespace {

// Packs 8-bit components as 0xRRGGBB, e.g. {230,30,30} gives 0xE61E1E; Image::at decodes pixels
// read back with the same layout.
unsigned long pixelOf(const Rgb& c) {
  return (unsigned long)(c.r) << 16 | (unsigned long)(c.g) << 8 | (unsigned long)(c.b);
}

// Installed around requests on windows that may be gone, so an error such as BadWindow is dropped
// instead of reaching Xlib's default handler, which exits.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}
}  // namespace

// Components are compared separately: with the default tolerance 40, {230,30,30} is near
// {200,60,10} (differences 30, 30, 20) but not near {180,30,30} (50).
bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string toString(const Rgb& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb(%d,%d,%d)", c.r, c.g, c.b);
  return buf;
}

Rgb quadrantColourAt(int x, int y, int width, int height) {
  // The index adds 2 for the lower half and 1 for the right half, matching the order of
  // kQuadrantColours; halves split at width / 2, so with width 5 columns 0 and 1 are left and 2 to
  // 4 right, as in the PictureWindow fill.
  return kQuadrantColours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
}

// The window belongs to this connection and goes away with it when the connection closes, so it
// does not use the shared one.
PictureWindow::PictureWindow(const std::string& display, int x, int y, int width, int height) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  int screen = DefaultScreen(display_);
  // The pixmap has the root's depth, so it can serve as the window's background; it is drawn once
  // here and the server repaints from it.
  pixmap_ = XCreatePixmap(display_, DefaultRootWindow(display_), unsigned(width), unsigned(height),
                          unsigned(DefaultDepth(display_, screen)));
  GC gc = XCreateGC(display_, pixmap_, 0, nullptr);
  // Bit 0 of q picks the right half and q / 2 the bottom half; right and bottom rectangles take
  // the remainder, e.g. width 101 splits into 50 and 51, so every pixel is filled exactly once.
  for (int q = 0; q < 4; ++q) {
    XSetForeground(display_, gc, pixelOf(kQuadrantColours[q]));
    int qx = q % 2 ? width / 2 : 0, qy = q / 2 ? height / 2 : 0;
    XFillRectangle(display_, pixmap_, gc, qx, qy, unsigned(q % 2 ? width - width / 2 : width / 2),
                   unsigned(q / 2 ? height - height / 2 : height / 2));
  }
  XFreeGC(display_, gc);
  create(x, y, width, height);
}

PictureWindow::PictureWindow(const std::string& display, int x, int y, int width, int height,
                             Rgb colour) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  int screen = DefaultScreen(display_);
  pixmap_ = XCreatePixmap(display_, DefaultRootWindow(display_), unsigned(width), unsigned(height),
                          unsigned(DefaultDepth(display_, screen)));
  GC gc = XCreateGC(display_, pixmap_, 0, nullptr);
  XSetForeground(display_, gc, pixelOf(colour));
  XFillRectangle(display_, pixmap_, gc, 0, 0, unsigned(width), unsigned(height));
  XFreeGC(display_, gc);
  create(x, y, width, height);
}

// override_redirect keeps a window manager from framing or moving the window, so it sits exactly
// at (x, y); XSync returns only after the server has processed the creation and the map.
void PictureWindow::create(int x, int y, int width, int height) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixmap = pixmap_;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width),
                          unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixmap, &a);
  XStoreName(display_, window_, "lumavex test picture");
  XMapRaised(display_, window_);
  XSync(display_, False);
}

// The window and pixmap are freed before the connection that created them is closed.
PictureWindow::~PictureWindow() {
  if (!display_) return;
  XDestroyWindow(display_, window_);
  XFreePixmap(display_, pixmap_);
  XCloseDisplay(display_);
}

// There is no bounds check: x must be in [0, width) and y in [0, height). Rows are stored one
// after another, so (3, 2) of a 10-wide image is index 23.
Rgb Image::at(int x, int y) const {
  std::uint32_t p = pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
  return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
}

// The shared connection is held for the whole read. The error handler is swapped only around the
// request and the XSync that delivers its errors, so a window gone or a rectangle outside it makes
// XGetImage return null and gives an empty image.
Image readImage(const std::string& display, Window window, int x, int y, int width, int height) {
  auto d = connect(display);
  auto previous = XSetErrorHandler(ignoreErrors);
  Window target = window ? window : DefaultRootWindow(d.get());
  XImage* raw =
      XGetImage(d.get(), target, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  Image image;
  // An empty Image has width and height 0 and no pixels.
  if (!raw) return image;
  struct ImageDeleter {
    void operator()(XImage* i) const { XDestroyImage(i); }
  };
  std::unique_ptr<XImage, ImageDeleter> owned(raw);
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t(width) * std::size_t(height));
  // XGetPixel reads each pixel whatever the XImage's bytes per line or byte order; the mask keeps
  // the 24 colour bits and drops anything above them.
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      image.pixels[std::size_t(row) * std::size_t(width) + std::size_t(col)] =
          std::uint32_t(XGetPixel(raw, col, row) & 0xFFFFFF);
  return image;
}

// Leaves the default (all zero, not viewable) when the window cannot be queried.
// XTranslateCoordinates maps the window's origin to root coordinates even when the window sits
// inside a frame.
WindowGeometry windowGeometry(const std::string& display, Window window) {
  auto d = connect(display);
  auto previous = XSetErrorHandler(ignoreErrors);
  WindowGeometry g;
  XWindowAttributes a;
  if (XGetWindowAttributes(d.get(), window, &a)) {
    Window child;
    XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    g.viewable = a.map_state == IsViewable;
  }
  // Sync before restoring the handler, so errors from the requests above arrive while they are
  // still ignored.
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  return g;
}

// Climbs parents until one whose parent is the root: that ancestor is the top-level window, a
// manager's frame or the window itself. The block ends before windowGeometry runs, so the shared
// connection's lock is free again; std::mutex is not recursive, and locking it twice would
// deadlock.
WindowGeometry framedGeometry(const std::string& display, Window window) {
  Window outer = window;
  {
    auto d = connect(display);
    auto previous = XSetErrorHandler(ignoreErrors);
    for (;;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      // A failed query (the window went away) ends the climb at the last window reached.
      if (!XQueryTree(d.get(), outer, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root || parent == 0) break;
      outer = parent;
    }
    XSync(d.get(), False);
    XSetErrorHandler(previous);
  }
  return windowGeometry(display, outer);
}

namespace {

// A window's name: WM_NAME, or _NET_WM_NAME where a toolkit set only that (as Qt does for
// some pop-ups).
std::string windowName(Display* d, Window window) {
  // The string XFetchName returns belongs to Xlib and is freed once copied.
  std::string name;
  char* text = nullptr;
  if (XFetchName(d, window, &text) && text) {
    name = text;
    XFree(text);
  }
  if (!name.empty()) return name;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; only 8-bit data is used,
  // taken as `items` bytes.
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    if (format == 8) name.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  return name;
}

// Adds the windows below `parent` named `name` to `out`, to `depth` levels down.
void collectWindows(Display* d, Window parent, const std::string& name, int depth,
                    std::vector<Window>* out) {
  // Each child is checked before the search descends into it, so parents come before their
  // descendants in `out`; depth 1 looks only at the children of `parent`.
  Window root, up, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    if (windowName(d, children[i]) == name) out->push_back(children[i]);
    if (depth > 1) collectWindows(d, children[i], name, depth - 1, out);
  }
  // Freed only after the loop, since each step of it still reads the array.
  if (children) XFree(children);
}

std::vector<Window> windowsNamed(const std::string& display, const std::string& name, int depth) {
  auto d = connect(display);
  // A window may go while the tree is read.
  auto previous = XSetErrorHandler(ignoreErrors);
  std::vector<Window> out;
  collectWindows(d.get(), DefaultRootWindow(d.get()), name, depth, &out);
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  return out;
}

}  // namespace

std::vector<Window> findWindows(const std::string& display, const std::string& name) {
  // Depth 1: only direct children of the root, with no frames searched.
  return windowsNamed(display, name, 1);
}

std::vector<Window> findWindowsAnywhere(const std::string& display, const std::string& name) {
  return windowsNamed(display, name, 64);
}

// SubstructureNotify on the root queues creation, configuration and mapping of its children; the
// XSync makes the selection take effect before the constructor returns, so windows created
// afterwards are seen from their creation.
TopLevelWatch::TopLevelWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  XSync(display_, False);
}

TopLevelWatch::~TopLevelWatch() {
  XCloseDisplay(display_);
}

// Drains every queued event: current_ keeps each window's latest position and size from
// CreateNotify and ConfigureNotify, and its first MapNotify freezes that geometry in firstMapped_,
// so a later move does not change the answer. A window whose creation was not seen gets a zero
// geometry, still marked viewable.
WindowGeometry TopLevelWatch::whereFirstMapped(Window window) {
  // Everything the server did before this call is in the queue once the round trip is done.
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    // Without a window manager, a top-level window's coordinates are the root's.
    if (e.type == CreateNotify) {
      const XCreateWindowEvent& c = e.xcreatewindow;
      current_[c.window] = {c.x, c.y, c.width, c.height, false};
    } else if (e.type == ConfigureNotify) {
      const XConfigureEvent& c = e.xconfigure;
      current_[c.window] = {c.x, c.y, c.width, c.height, false};
    } else if (e.type == MapNotify && !firstMapped_.count(e.xmap.window)) {
      WindowGeometry g = current_[e.xmap.window];
      g.viewable = true;
      firstMapped_[e.xmap.window] = g;
    }
  }
  auto it = firstMapped_.find(window);
  return it == firstMapped_.end() ? WindowGeometry{} : it->second;
}

// Uses the caller's connection, so the window lasts as long as that connection. The background is
// black and override_redirect keeps it at (x, y); the sync means the server has mapped it before
// the id is returned.
Window createPlainWindow(Display* display, int x, int y, int width, int height) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(display, DefaultScreen(display));
  Window w = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width),
                           unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(display, w);
  XSync(display, False);
  return w;
}

// The sync means the server has processed the new size before the caller looks at the window.
void resizeWindow(Display* display, Window window, int width, int height) {
  XResizeWindow(display, window, unsigned(width), unsigned(height));
  XSync(display, False);
}

}  // namespace lumavex::test
