// A display output's window: borderless and full screen on one monitor, showing the output's
// picture as large as the monitor allows with its shape kept, centred on black. It draws on an X
// connection of its own with XPutImage; the conversion scales to pictureSize(), so the picture
// is scaled once, straight to what the monitor shows.
//
// Threads: open(), close() and fit() on the renderer's control thread; draw() on whichever
// thread delivers (the conversion's streaming thread, or the pacer's). One lock orders drawing
// against a new fit.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <string>

#include "engine/core/formats.h"
#include "engine/core/frames.h"
#include "engine/core/x11.h"

namespace engine {

class DisplayWindow {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };

  DisplayWindow() = default;
  ~DisplayWindow() { close(); }
  DisplayWindow(const DisplayWindow&) = delete;
  DisplayWindow& operator=(const DisplayWindow&) = delete;

  // Shows the window on `monitor`, titled after its place in the monitor order, with the
  // picture fitted for `format`. False with a reason when there is no X display.
  bool open(const Monitor& monitor, int displayNumber, const VideoFormat& format, std::string* why);
  void close();
  // Fits the picture for a new format and clears the window.
  void fit(const VideoFormat& format);
  Size pictureSize() const;

  // Draws a BGRx frame of the picture's size; a frame of an older size, converted before a
  // format change, is not drawn. False when nothing was drawn.
  bool draw(const VideoFrame& frame);

 private:
  mutable std::mutex mutex_;
  DisplayHandle x_;    // guarded by mutex_
  Window window_ = 0;  // guarded by mutex_
  Monitor monitor_;    // guarded by mutex_
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  } picture_;  // guarded by mutex_: where the picture goes in the window
};

}  // namespace engine
