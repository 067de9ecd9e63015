// The whole program on a GNOME desktop (headless mutter, its screen-cast portal, PipeWire and
// pipewire-pulse; tests/support/wayland_session.h), its window through Xwayland, driven with
// the desktop's own pointer and keyboard as a person would, and seen from an NDI receiver on the
// same machine. Runs inside a private network namespace with its own avahi-daemon
// (run_in_private_mdns.sh), so nothing leaves the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/e2e/ndi_watch.h"
#include "tests/e2e/program_fixture.h"
#include "tests/support/wayland_session.h"

namespace {

using namespace lumavex::test;
using namespace std::chrono_literals;

constexpr int kMonitorOne[2] = {1280, 720};  // at 0,0
constexpr Rgb kNewColour{0x30, 0xb0, 0x40};

// Where the controls are, in the main window (the bottom panel starts 248 down).
struct Place {
  int x, y;
};
constexpr Place kPrimary{150, 275}, kSecondary{150, 292};

class ProgramOnGnome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the private mDNS namespace of run_in_private_mdns.sh";
    std::string why;
    session = WaylandSession::start({WaylandSession::Desktop::Gnome, true, true}, &why);
    ASSERT_TRUE(session) << why;
    // The checks read the desktop's X display, and the tone plays to its sound server.
    session->makeCurrent();
    display = session->environment().at("DISPLAY");
    hive = dir.path() + "/registry.reg";
  }

  void TearDown() override {
    program.stop();
    if (!display.empty()) closeConnection(display);
  }

  // Restore tokens for both monitors, as a person leaves who shared each once and let the
  // choice be kept.
  void keepTokens() {
    const std::string folder = session->folder() + "/state/lumavex";
    ::mkdir(folder.c_str(), 0700);
    const std::string one = session->grantToken(1), two = session->grantToken(2);
    ASSERT_FALSE(one.empty() || two.empty()) << session->log("xdg-permission-store");
    std::ofstream(tokenFile()) << "0 " << one << "\n1 " << two << "\n";
    ::chmod(tokenFile().c_str(), 0600);
  }
  std::string tokenFile() const { return session->folder() + "/state/lumavex/screencast-tokens"; }

  // Starts the program on the desktop, its window through Xwayland, and waits for the window.
  void launch() {
    auto env = session->environment();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LUMAVEX_REGISTRY"] = hive;
    env["LUMAVEX_ENGINE_MODULE"] = LUMAVEX_ENGINE_MODULE_PATH;
    program = ChildProcess({LUMAVEX_PROGRAM_PATH}, env, dir.path() + "/program.log");
    window = findMainWindow(display);
    ASSERT_NE(window, 0u) << log();
  }

  // Mouse and keyboard through the desktop (tests/support/gnome_input.py).
  void input(const std::vector<std::string>& actions) {
    std::vector<std::string> argv = {"/usr/bin/python3", LUMAVEX_GNOME_INPUT_SCRIPT};
    argv.insert(argv.end(), actions.begin(), actions.end());
    std::string out;
    ASSERT_EQ(runProgram(argv, session->environment(), &out), 0) << out;
  }
  // Brings the main window to the front, as a person does from the task bar (the desktop's
  // full-screen pictures cover it otherwise), and clicks at `place` of it.
  void click(Place place) {
    ASSERT_EQ(runProgram({"xdotool", "windowactivate", "--sync", std::to_string(window)},
                         session->environment()),
              0);
    const WindowGeometry g = windowGeometry(display, window);
    input({"click", std::to_string(g.x + place.x), std::to_string(g.y + place.y)});
  }
  // Where the pointer and the focus are, as X sees them, for a failure's message.
  std::string pointer() const {
    std::string where, focus;
    runProgram({"xdotool", "getmouselocation"}, session->environment(), &where);
    runProgram({"xdotool", "getactivewindow"}, session->environment(), &focus);
    return "pointer " + where + ", active window " + focus + ", main window " +
           std::to_string(window);
  }

  bool saved(const std::string& entry) const {
    return readFile(hive).find(entry) != std::string::npos;
  }
  std::string log() const { return readFile(dir.path() + "/program.log"); }

  // Whether the receiver gets `colour` over the whole picture (PSNR of at least 35 dB), except
  // where the program's own window shows on monitor 1 (`besideWindow`); the picture fills the
  // output whatever the monitor's size. `seen` keeps what was received last.
  bool receives(const ndi::FoundSource& source, Rgb colour, bool besideWindow, Seen* seen) {
    *seen = watch(source, 1500ms);
    if (!seen->hasPicture()) return false;
    const WindowGeometry w = framedGeometry(display, window);
    const double sx = double(seen->width) / kMonitorOne[0],
                 sy = double(seen->height) / kMonitorOne[1];
    return psnr(*seen, [&](int x, int y) -> std::optional<Rgb> {
             if (besideWindow && x >= (w.x - 8) * sx && x < (w.x + w.width + 8) * sx &&
                 y >= (w.y - 8) * sy && y < (w.y + w.height + 8) * sy)
               return std::nullopt;
             return colour;
           }) >= 35;
  }
  // Expects the receiver to get monitor `monitor` in `colour` soon; `more` for the message on
  // failure. What was received last.
  Seen expectPicture(const ndi::FoundSource& source, int monitor, Rgb colour,
                     const std::string& more = {}) {
    Seen seen;
    EXPECT_TRUE(eventually([&] { return receives(source, colour, monitor == 1, &seen); }))
        << "monitor " << monitor << " in " << toString(colour)
        << " does not arrive: " << describe(seen) << "\n"
        << pointer() << "\n"
        << log() << more;
    return seen;
  }

  // What the receiver saw, for a failure's message.
  static std::string describe(const Seen& seen) {
    std::string text = seen.stats.videoFormat + ", " + std::to_string(seen.stats.videoDecoded) +
                       " decoded, last error \"" + seen.stats.lastError + "\"";
    if (seen.hasPicture())
      for (auto [fx, fy] : {std::pair{1, 1}, {2, 2}, {3, 3}})
        text += ", at " + std::to_string(fx) + "/4 " +
                toString(seen.at(seen.width * fx / 4, seen.height * fy / 4));
    return text;
  }

  std::unique_ptr<WaylandSession> session;
  std::string display;
  TempDir dir{"lumavex-gnome-e2e"};
  std::string hive;
  ChildProcess program;
  Window window = 0;
};

const Rgb kAllOne[4] = {WaylandSession::kColourOne, WaylandSession::kColourOne,
                        WaylandSession::kColourOne, WaylandSession::kColourOne};
const Rgb kAllTwo[4] = {WaylandSession::kColourTwo, WaylandSession::kColourTwo,
                        WaylandSession::kColourTwo, WaylandSession::kColourTwo};

TEST_F(ProgramOnGnome, PublishesAndPreviewsTheChosenMonitor) {
  keepTokens();
  launch();
  const ndi::FoundSource source = findProgramSource();
  ASSERT_NE(source.port, 0) << "the program's source was not announced\n" << log();

  // Monitor 1, 1280x720, fills the 1920x1080 picture of the first format, and the preview.
  const Seen seen = expectPicture(source, 1, WaylandSession::kColourOne);
  EXPECT_EQ(seen.width, 1920);
  EXPECT_EQ(seen.height, 1080);
  EXPECT_TRUE(eventually([&] { return previewShows(display, window, kAllOne); })) << log();

  // The screen holds still, and the compositor sends nothing new: the last picture goes out
  // again at the format's 60 frames a second.
  Seen still = watch(source, 3s);
  EXPECT_GT(still.fps, 30) << describe(still);
  EXPECT_LT(still.fps, 66) << describe(still);

  // A change on the screen arrives.
  session->paint(1, kNewColour);
  expectPicture(source, 1, kNewColour);
  EXPECT_TRUE(eventually([&] {
    return previewShows(display, window, {kNewColour, kNewColour, kNewColour, kNewColour});
  }));
  session->paint(1, WaylandSession::kColourOne);

  // "Secundário": monitor 2, 1920x1080, in its own size.
  click(kSecondary);
  EXPECT_TRUE(eventually([&] { return saved("\"Monitor_Index\"=\"1\""); })) << readFile(hive);
  expectPicture(source, 2, WaylandSession::kColourTwo);
  EXPECT_TRUE(eventually([&] { return previewShows(display, window, kAllTwo); })) << log();

  // And back.
  click(kPrimary);
  EXPECT_TRUE(eventually([&] { return saved("\"Monitor_Index\"=\"0\""); })) << readFile(hive);
  expectPicture(source, 1, WaylandSession::kColourOne);
}

// The first start asks which monitor once for each, the portal's dialog answered as a person
// would; a second start finds the choices kept and asks nothing (a dialog nobody answers would
// hold the picture back for good).
TEST_F(ProgramOnGnome, AsksOncePerMonitorAndNeverAgain) {
  ChildProcess answer = session->answerDialog(1, dir.path() + "/dialog-1.log");
  launch();
  const ndi::FoundSource source = findProgramSource();
  ASSERT_NE(source.port, 0) << "the program's source was not announced\n" << log();
  expectPicture(source, 1, WaylandSession::kColourOne, readFile(dir.path() + "/dialog-1.log"));
  EXPECT_TRUE(eventually([&] { return !answer.running(); }));
  EXPECT_EQ(answer.waitStatus(), 0) << readFile(dir.path() + "/dialog-1.log");

  answer = session->answerDialog(2, dir.path() + "/dialog-2.log");
  click(kSecondary);
  expectPicture(source, 2, WaylandSession::kColourTwo, readFile(dir.path() + "/dialog-2.log"));
  EXPECT_TRUE(eventually([&] { return !answer.running(); }));
  EXPECT_EQ(answer.waitStatus(), 0) << readFile(dir.path() + "/dialog-2.log");
  const std::string tokens = readFile(tokenFile());
  EXPECT_NE(tokens.find("\n0 "), std::string::npos) << tokens;
  EXPECT_NE(tokens.find("\n1 "), std::string::npos) << tokens;

  // Again, nobody there to answer: the saved monitor 2 first, then monitor 1.
  program.stop();
  launch();
  // The network may still list the stopped program for a moment.
  ndi::FoundSource again;
  Seen seen;
  EXPECT_TRUE(eventually(
      [&] {
        again = findProgramSource();
        return receives(again, WaylandSession::kColourTwo, false, &seen);
      },
      60s))
      << describe(seen) << "\n"
      << log();
  click(kPrimary);
  expectPicture(again, 1, WaylandSession::kColourOne);
}

}  // namespace
