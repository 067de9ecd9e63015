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
  Window mainWindow() {
    Window found = 0;
    eventually([&] {
      for (Window w : findWindows(x->display(), kCaption))
        if (windowGeometry(x->display(), w).viewable) found = w;
      return found != 0;
    });
    return found;
  }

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
