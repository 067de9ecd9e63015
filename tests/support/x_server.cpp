/*
 * Starts private X servers for tests and drives their outputs through the xrandr program. launch()
 * is the common path: it adds -displayfd to the server's command line, starts it as a child
 * process and waits up to 30 seconds for the display number the server writes once it is ready.
 * startXvfb() and startTwoMonitors() build their command lines and a temporary folder for logs,
 * call launch(), and then hand the folder to the server object so that it lives as long as the
 * server does. The xrandr helpers run the program with DISPLAY set to this server, so they work
 * without makeCurrent().
 */
#include "tests/support/x_server.h"

#include "tests/support/pictures.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumavex::test {

namespace {
// The dummy driver with one monitor section whose 1280x720 mode both outputs can use, on a
// screen that may grow to 2560 wide; no input devices are probed.
constexpr const char* kDummyConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1280x720"
    Virtual 2560 720
  EndSubSection
EndSection
)";

// Reads one byte at a time until a newline, with a single deadline shared by every poll. It
// returns "" on timeout, on end of file or on a read error, so an empty result is the only failure
// signal; on success the trailing newline is dropped, e.g. "3\n" gives "3".
std::string readDisplayNumber(int fd, std::chrono::seconds timeout) {
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {};
    char c;
    if (read(fd, &c, 1) != 1) return {};
    number += c;
  }
  number.pop_back();
  return number;
}
}  // namespace

// Xlib has to be told about threads before any connection opens, so XInitThreads() runs even when
// the server then fails to start; a failed pipe or a failed start throws instead of returning
// null.
std::unique_ptr<XServer> XServer::launch(std::vector<std::string> argv, const std::string& log) {
  // Tests and the code under test talk to X from several threads; Xlib must know before the
  // first connection opens, as a program's toolkit makes sure it does.
  XInitThreads();
  // -displayfd makes the server pick a free display and write its number once it is ready.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  argv.push_back("-displayfd");
  argv.push_back(std::to_string(fds[1]));
  auto server = std::unique_ptr<XServer>(new XServer);
  try {
    server->process_ = ChildProcess(argv, {}, log, {fds[1]});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // Closing the parent's write end leaves the server holding the only copy, so if it exits without
  // writing, the read sees end of file and fails at once instead of waiting out the 30 seconds.
  close(fds[1]);
  std::string number = readDisplayNumber(fds[0], std::chrono::seconds(30));
  close(fds[0]);
  if (number.empty()) throw std::runtime_error(argv[0] + " did not start; see " + log);
  server->display_ = ":" + number;
  return server;
}

std::unique_ptr<XServer> XServer::startXvfb(int width, int height, bool sharedMemory) {
  auto dir = std::make_unique<TempDir>("lumavex-xvfb");
  std::vector<std::string> argv{
      "Xvfb",      "-screen",
      "0",         std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten", "tcp",
      "-noreset"};
  // Xvfb's "-extension NAME" turns that extension off, so the server offers no MIT-SHM.
  if (!sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
  auto server = launch(std::move(argv), dir->path() + "/xvfb.log");
  // The folder is attached only after launch() succeeds; if launch() throws, the unique_ptr
  // deletes the folder along with its logs.
  server->dir_ = std::move(dir);
  return server;
}

std::unique_ptr<XServer> XServer::startTwoMonitors() {
  auto dir = std::make_unique<TempDir>("lumavex-xorg");
  std::string config = dir->path() + "/xorg.conf";
  // The config must be on disk before Xorg starts, because it is read through -config; the
  // screen's Virtual 2560 width is what leaves room for a second 1280-wide output.
  std::ofstream(config) << kDummyConfig;
  auto server = launch({"Xorg", "-noreset", "-nolisten", "tcp", "-config", config, "-logfile",
                        dir->path() + "/xorg.log"},
                       dir->path() + "/xorg.out");
  server->dir_ = std::move(dir);
  // The dummy server starts with DUMMY0 alone; this xrandr call gives DUMMY1 its mode and places
  // it right of DUMMY0, and a failure here throws.
  if (!server->setOutputMode("DUMMY1", 1280, 720))
    throw std::runtime_error("the dummy server did not take a second monitor");
  return server;
}

XServer::~XServer() {
  closeConnection(display_);
}

// The kept connection is closed before the process is stopped, so the tests' own connection never
// sees the server vanish.
void XServer::stop() {
  closeConnection(display_);
  process_.stop();
}

void XServer::makeCurrent() const {
  // Overwrites any DISPLAY already set in this process.
  setenv("DISPLAY", display_.c_str(), 1);
}

// `arguments` is split on whitespace and passed without a shell, so no single argument can contain
// a blank; the result is true only when xrandr exits with 0.
bool XServer::xrandr(const std::string& arguments) const {
  std::vector<std::string> argv{"xrandr"};
  std::istringstream words(arguments);
  for (std::string w; words >> w;) argv.push_back(w);
  return runProgram(argv, {{"DISPLAY", display_}}) == 0;
}

// Example: ("DUMMY1", 1024, 576) runs "--addmode DUMMY1 1024x576" and then "--output DUMMY1 --mode
// 1024x576 --right-of DUMMY0"; DUMMY0 gets no placement because it is the anchor, and only the
// second command's status is returned.
bool XServer::setOutputMode(const std::string& output, int width, int height) const {
  std::string mode = std::to_string(width) + "x" + std::to_string(height);
  xrandr("--addmode " + output + " " + mode);  // fails harmlessly when it is there already
  std::string place = output == "DUMMY0" ? "" : " --right-of DUMMY0";
  return xrandr("--output " + output + " --mode " + mode + place);
}

bool XServer::switchOutputOff(const std::string& output) const {
  return xrandr("--output " + output + " --off");
}

}  // namespace lumavex::test
