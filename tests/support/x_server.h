// A private X server for a test: Xvfb with one monitor, or Xorg's dummy driver with two.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace lumavex::test {

class XServer {
 public:
  // Xvfb with one 24-bit screen (and so one RandR monitor) of the given size; without the
  // MIT-SHM extension when sharedMemory is false, as a server on another machine would be.
  static std::unique_ptr<XServer> startXvfb(int width = 1280, int height = 720,
                                            bool sharedMemory = true);
  // Xorg with the dummy driver: DUMMY0 (primary, 1280x720 at 0,0) and DUMMY1 (1280x720 at
  // 1280,0), two RandR monitors on a 2560x720 screen. Modes 1280x720 and 1024x576 exist on both.
  static std::unique_ptr<XServer> startTwoMonitors();
  ~XServer();

  // ":N", the display it runs on.
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_.pid(); }
  // Sets DISPLAY to this server for the code under test.
  void makeCurrent() const;

  // Runs xrandr on this display with `arguments`; true when it succeeds.
  bool xrandr(const std::string& arguments) const;
  // Gives an output of the dummy server a mode ("DUMMY1", 1024, 576), placed right of DUMMY0.
  bool setOutputMode(const std::string& output, int width, int height) const;
  bool switchOutputOff(const std::string& output) const;
  // Ends the server, as a desktop's does when the user logs out; the connection the tests keep
  // to it is closed first, so that only the program under test meets the broken connection.
  void stop();

 private:
  XServer() = default;
  static std::unique_ptr<XServer> launch(std::vector<std::string> argv, const std::string& dir);
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  std::string display_;
};

}  // namespace lumavex::test
