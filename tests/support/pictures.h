// Known pictures on the screen, and pixels read back from it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumavex::test {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};
// Whether each component differs by at most `tolerance`.
bool near(const Rgb& a, const Rgb& b, int tolerance = 40);
std::string toString(const Rgb& c);

// The four quadrants of the test picture: top left, top right, bottom left, bottom right.
constexpr Rgb kQuadrantColours[4] = {{230, 30, 30}, {30, 200, 60}, {40, 60, 220}, {240, 240, 240}};
// The colour of the test picture at (x, y) of a picture `width` x `height`.
Rgb quadrantColourAt(int x, int y, int width, int height);

// A borderless window showing the test picture (or one colour) over a rectangle of the screen.
// It keeps its picture as its background, so the server redraws it on its own.
class PictureWindow {
 public:
  PictureWindow(const std::string& display, int x, int y, int width, int height);
  PictureWindow(const std::string& display, int x, int y, int width, int height, Rgb colour);
  ~PictureWindow();
  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;
  Window window() const { return window_; }
  Display* connection() const { return display_; }

 private:
  void create(int x, int y, int width, int height);
  Display* display_ = nullptr;
  Window window_ = 0;
  Pixmap pixmap_ = 0;
};

// A picture read back from the server, 0x00RRGGBB per pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  Rgb at(int x, int y) const;
};
// The pixels of `window` (its whole area), or of the root window when window is 0, within
// (x, y, width, height) of it; an empty image when it cannot be read.
Image readImage(const std::string& display, Window window, int x, int y, int width, int height);

// Geometry of a window in root coordinates.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};
WindowGeometry windowGeometry(const std::string& display, Window window);
// The same with the frame a window manager put around it (title bar, border, shadow); the
// window's own where there is none.
WindowGeometry framedGeometry(const std::string& display, Window window);
// Watches the screen's top-level windows from before they exist, to tell where each one was
// when it was first mapped: a window placed only after it appeared is seen jumping, however soon
// it is moved. Keeps a connection of its own; destroy it before its server stops.
class TopLevelWatch {
 public:
  explicit TopLevelWatch(const std::string& display);
  ~TopLevelWatch();
  TopLevelWatch(const TopLevelWatch&) = delete;
  TopLevelWatch& operator=(const TopLevelWatch&) = delete;

  // Where `window` was, in root coordinates, when it was first mapped; `viewable` is false when
  // it has not been mapped yet.
  WindowGeometry whereFirstMapped(Window window);

 private:
  Display* display_ = nullptr;
  std::map<Window, WindowGeometry> current_;
  std::map<Window, WindowGeometry> firstMapped_;
};

// Closes the connection the checks above keep to `display`; XServer calls it before its server
// stops, so a later server on the same display number gets a fresh one.
void closeConnection(const std::string& display);
// Top-level windows whose name is `name`.
std::vector<Window> findWindows(const std::string& display, const std::string& name);
// Windows anywhere in the tree whose name is `name`, parents first: where a window manager
// runs, a program's windows sit inside the manager's frames.
std::vector<Window> findWindowsAnywhere(const std::string& display, const std::string& name);

// Creates a plain window of `width` x `height` at (x, y) (for binding a preview to it), mapped.
// Resize it with resizeWindow. Both use the given connection.
Window createPlainWindow(Display* display, int x, int y, int width, int height);
void resizeWindow(Display* display, Window window, int width, int height);

}  // namespace lumavex::test
