// The whole program on a private 1280x720 Xvfb and PulseAudio, with its settings in a folder of
// its own, started and watched as a person would: find its window, type and click with xdotool,
// read what it logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace lumavex::test {

inline constexpr const char* kCaption = "LUMAVEX-2021     - release 10.1.12.16";
inline constexpr int kScreenWidth = 1280, kScreenHeight = 720;

// The program's main window on `display` once it is on the screen (inside a window manager's
// frame or not), or 0.
inline Window findMainWindow(const std::string& display) {
  Window found = 0;
  eventually([&] {
    for (Window w : findWindowsAnywhere(display, kCaption))
      if (windowGeometry(display, w).viewable) found = w;
    return found != 0;
  });
  return found;
}

// Whether the preview panel (451 x 248 at the top of the window) shows a 16:9 screen whose
// corners are `corners` (top left, top right, bottom left, bottom right): the picture fills the
// panel's height, 441 wide in its middle.
inline bool previewShows(const std::string& display, Window window, const Rgb (&corners)[4]) {
  const int w = 441, left = (451 - w) / 2;
  const int probes[4][2] = {
      {left + 30, 20}, {left + w - 30, 20}, {left + 30, 228}, {left + w - 30, 228}};
  Image image = readImage(display, window, 0, 0, 451, 248);
  if (image.width == 0) return false;
  for (int i = 0; i < 4; ++i)
    if (!near(image.at(probes[i][0], probes[i][1]), corners[i])) return false;
  return true;
}

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    x = XServer::startXvfb(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(x);
    sound = SoundServer::start();
    ASSERT_TRUE(sound);
    hive = dir.path() + "/registry.reg";
  }

  // Starts the program with `engine` as its media engine; its output goes to log().
  void launch(const std::string& engine = LUMAVEX_ENGINE_MODULE_PATH) {
    program = ChildProcess({LUMAVEX_PROGRAM_PATH},
                           {{"DISPLAY", x->display()},
                            {"PULSE_SERVER", sound->address()},
                            {"LUMAVEX_REGISTRY", hive},
                            {"LUMAVEX_ENGINE_MODULE", engine},
                            {"QT_QPA_PLATFORM", "xcb"},
                            {"XDG_RUNTIME_DIR", dir.path()}},
                           dir.path() + "/program.log");
  }

  // The main window once it is on the screen, or 0.
  Window mainWindow() { return findMainWindow(x->display()); }

  bool xdotool(const std::string& arguments) {
    std::vector<std::string> argv = {"xdotool"};
    std::istringstream words(arguments);
    for (std::string w; words >> w;) argv.push_back(w);
    return runProgram(argv, {{"DISPLAY", x->display()}}) == 0;
  }

  std::string log() { return readFile(dir.path() + "/program.log"); }

  std::unique_ptr<XServer> x;
  std::unique_ptr<SoundServer> sound;
  TempDir dir{"lumavex-e2e"};
  std::string hive;
  ChildProcess program;
};

}  // namespace lumavex::test
