/*
 * Shows a borderless window covering one monitor on its own X connection and blits BGRx frames
 * into a centred rectangle that keeps the format's shape. open creates and maps the window, stores
 * the connection, window and monitor under the lock, then calls fit. fit recomputes the rectangle
 * and clears the window. draw maps the frame outside the lock and draws only when the frame's size
 * matches the rectangle. close destroys the window and drops the connection; open calls it first,
 * so reopening replaces the old window.
 */
#include "engine/output/display_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gst/video/video.h>

#include <algorithm>

namespace engine {

bool DisplayWindow::open(const Monitor& monitor, int displayNumber, const VideoFormat& format,
                         std::string* why) {
  close();
  DisplayHandle x = openDisplay();
  if (!x) {
    *why = "no X display";
    return false;
  }
  Display* d = x.get();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // no frame, no window manager placement
  attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
  const Window window =
      XCreateWindow(d, DefaultRootWindow(d), monitor.x, monitor.y, unsigned(monitor.width),
                    unsigned(monitor.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  const std::string title = "Lumavex output: display " + std::to_string(displayNumber);
  XStoreName(d, window, title.c_str());
  // For window managers that manage it anyway: full screen, no decorations.
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&fullscreen), 1);
  XMapRaised(d, window);
  // Waits until the server has handled the creation and mapping before open returns.
  XSync(d, False);
  {
    std::lock_guard lock(mutex_);
    x_ = std::move(x);
    window_ = window;
    monitor_ = monitor;
  }
  fit(format);
  return true;
}

void DisplayWindow::close() {
  std::lock_guard lock(mutex_);
  if (x_ && window_) {
    XDestroyWindow(x_.get(), window_);
    XSync(x_.get(), False);
  }
  window_ = 0;
  x_.reset();
}

void DisplayWindow::fit(const VideoFormat& format) {
  std::lock_guard lock(mutex_);
  const Monitor& m = monitor_;
  if (m.width <= 0 || m.height <= 0) return;
  // Example: monitor 1920×1200 and format 1280×720 give scale min(1.5, 1.667) = 1.5, so the
  // picture is 1920×1080 placed at (0, 60).
  const double scale = std::min(double(m.width) / format.width, double(m.height) / format.height);
  // Sizes are rounded down to even numbers, with a minimum of 2.
  const int w = std::max(2, int(format.width * scale) & ~1);
  const int h = std::max(2, int(format.height * scale) & ~1);
  picture_ = {(m.width - w) / 2, (m.height - h) / 2, w, h};
  if (x_ && window_) XClearWindow(x_.get(), window_);
}

DisplayWindow::Size DisplayWindow::pictureSize() const {
  std::lock_guard lock(mutex_);
  return {picture_.width, picture_.height};
}

bool DisplayWindow::draw(const VideoFrame& frame) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, frame.caps.get())) return false;
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &info, frame.buffer.get(), GST_MAP_READ)) return false;
  bool drawn = false;
  {
    std::lock_guard lock(mutex_);
    // A frame converted for an earlier picture size is skipped, so a format change never draws a
    // mis-sized image.
    if (x_ && window_ && frame.width == picture_.width && frame.height == picture_.height) {
      Display* d = x_.get();
      XImage image{};
      image.width = frame.width;
      image.height = frame.height;
      image.format = ZPixmap;
      image.data = static_cast<char*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
      image.byte_order = LSBFirst;
      image.bitmap_unit = 32;
      image.bitmap_bit_order = LSBFirst;
      image.bitmap_pad = 32;
      image.depth = 24;
      // The mapped plane's own stride is used, so padded rows are read correctly.
      image.bytes_per_line = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
      image.bits_per_pixel = 32;
      // These masks describe a little-endian 32-bit pixel, 0x00RRGGBB, which matches the B, G, R,
      // x byte order.
      image.red_mask = 0xFF0000;
      image.green_mask = 0xFF00;
      image.blue_mask = 0xFF;
      if (XInitImage(&image)) {
        XPutImage(d, window_, DefaultGC(d, DefaultScreen(d)), &image, 0, 0, picture_.x, picture_.y,
                  unsigned(frame.width), unsigned(frame.height));
        XFlush(d);
        drawn = true;
      }
    }
  }
  // The frame is unmapped on every path after the mapping succeeds, whether or not it was drawn.
  gst_video_frame_unmap(&mapped);
  return drawn;
}

}  // namespace engine
