// The capture source on a Wayland desktop with two monitors of different sizes: headless GNOME
// (mutter and xdg-desktop-portal-gnome, whose dialog is answered as a person would), where the
// casts run; headless sway, whose portal back end refuses to cast without a GPU; and PipeWire;
// plus the two parts that need no desktop, the choice of the capture path and the restore token
// file.
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "engine/capture/pipewire_capture.h"
#include "engine/capture/portal_screen_cast.h"
#include "engine/capture/restore_tokens.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/manual_clock.h"
#include "tests/support/wayland_session.h"

namespace engine::test {
namespace {

using lumavex::test::WaylandSession;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- the capture path ---

struct PathCase {
  const char* name;
  const char* forced;
  const char* waylandDisplay;
  const char* sessionType;
  CapturePath expected;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class CapturePathChoice : public ::testing::TestWithParam<PathCase> {};

TEST_P(CapturePathChoice, FollowsTheSessionUnlessForced) {
  const PathCase& c = GetParam();
  EXPECT_EQ(pickCapturePath(c.forced, c.waylandDisplay, c.sessionType), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, CapturePathChoice,
    ::testing::Values(
        PathCase{"Nothing", nullptr, nullptr, nullptr, CapturePath::X11},
        PathCase{"X11Session", nullptr, nullptr, "x11", CapturePath::X11},
        PathCase{"EmptyDisplay", nullptr, "", "tty", CapturePath::X11},
        PathCase{"WaylandDisplay", nullptr, "wayland-0", nullptr, CapturePath::Portal},
        PathCase{"WaylandSession", nullptr, nullptr, "wayland", CapturePath::Portal},
        PathCase{"ForcedX11", "x11", "wayland-0", "wayland", CapturePath::X11},
        PathCase{"ForcedPortal", "portal", nullptr, "x11", CapturePath::Portal},
        PathCase{"UnknownOnWayland", "anything", "wayland-1", nullptr, CapturePath::Portal},
        PathCase{"UnknownOnX11", "anything", nullptr, nullptr, CapturePath::X11}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// --- the restore token file ---

constexpr const char* kTokenA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTokenB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RestoreTokenFile, KeepsOneTokenPerMonitorInAPrivateFile) {
  lumavex::test::TempDir dir;
  RestoreTokens tokens(dir.path() + "/state/lumavex/screencast-tokens");
  std::string why;
  EXPECT_EQ(tokens.get(0), "");
  ASSERT_TRUE(tokens.put(0, kTokenA, &why)) << why;
  ASSERT_TRUE(tokens.put(1, kTokenB, &why)) << why;
  EXPECT_EQ(tokens.get(0), kTokenA);
  EXPECT_EQ(tokens.get(1), kTokenB);
  EXPECT_EQ(modeOf(tokens.path()), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/state/lumavex"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/state"), 0700u);

  // A new token replaces the old; none forgets it; the other monitor's stays.
  ASSERT_TRUE(tokens.put(0, kTokenB, &why)) << why;
  EXPECT_EQ(tokens.get(0), kTokenB);
  ASSERT_TRUE(tokens.put(1, "", &why)) << why;
  EXPECT_EQ(tokens.get(1), "");
  EXPECT_EQ(tokens.get(0), kTokenB);
  EXPECT_EQ(modeOf(tokens.path()), 0600u);

  // Only the file and its lock are left: no temporary file stays behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/state/lumavex")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST(RestoreTokenFile, IgnoresWhatIsNotATokenAndRefusesToWriteOne) {
  lumavex::test::TempDir dir;
  const std::string path = dir.path() + "/screencast-tokens";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "# comment\n0 not-a-token\n1 %s\n2 %s extra\nx %s\n", kTokenA, kTokenA,
                 kTokenA);
    std::fclose(f);
  }
  RestoreTokens tokens(path);
  EXPECT_EQ(tokens.get(0), "");
  EXPECT_EQ(tokens.get(1), kTokenA);
  EXPECT_EQ(tokens.get(2), "");
  std::string why;
  EXPECT_FALSE(tokens.put(0, "../../etc/passwd", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(tokens.get(1), kTokenA);
}

TEST(RestoreTokenFile, LivesUnderTheStateFolder) {
  const char* before = std::getenv("XDG_STATE_HOME");
  std::string saved = before ? before : "";
  ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(RestoreTokens::defaultPath(), "/somewhere/state/lumavex/screencast-tokens");
  ::setenv("XDG_STATE_HOME", "relative/is/ignored", 1);
  EXPECT_NE(RestoreTokens::defaultPath().find("/.local/state/lumavex/screencast-tokens"),
            std::string::npos);
  if (before)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

// --- the capture source on the desktop ---

// xdg-desktop-portal-wlr (0.7) starts a cast only when the compositor can hand it DMA-BUFs,
// which wlroots can only with a GPU's render node: without one (pixman) Start fails.
bool hasRenderNode() {
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", error))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

using Desktop = WaylandSession::Desktop;

class WaylandCapture : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    // Nothing here needs a network; a namespace of its own keeps anything that might announce
    // itself (PipeWire's or the portal's modules) off the machine's.
    if (::unshare(CLONE_NEWNET) != 0) std::perror("unshare(CLONE_NEWNET)");
  }

  void startSession(Desktop desktop, bool portal = true, bool xwayland = false) {
    std::string why;
    session_ = WaylandSession::start({desktop, portal, xwayland}, &why);
    ASSERT_TRUE(session_) << why;
    session_->makeCurrent();
    source_ = createSource();
    ASSERT_EQ(source_->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0), com::S_OK);
    frames_ = tap(source_);
  }

  // GNOME, with the person's choice of both monitors kept from an earlier run.
  void startReturningSession(bool xwayland = false) {
    ASSERT_NO_FATAL_FAILURE(startSession(Desktop::Gnome, true, xwayland));
    std::string why;
    RestoreTokens tokens(tokenFile());
    for (int monitor : {1, 2}) {
      const std::string token = session_->grantToken(monitor);
      ASSERT_FALSE(token.empty()) << session_->log("xdg-permission-store");
      ASSERT_TRUE(tokens.put(monitor - 1, token, &why)) << why;
    }
  }

  std::string tokenFile() const { return session_->folder() + "/state/lumavex/screencast-tokens"; }

  // Waits until the source's screen is in `phase` on monitor `monitor` (from 1), for a reason
  // that holds `reason`.
  bool reaches(Phase phase, int monitor, const std::string& reason = {}) {
    return eventually([&] {
      const ScreenStatus s = sourceStatus(source_).screen;
      return s.phase == phase && s.monitorNumber == monitor && contains(s.reason, reason);
    });
  }
  // Waits until the source captures monitor `monitor` at this size.
  bool runs(int monitor, int width, int height) {
    return eventually([&] {
      const ScreenStatus s = sourceStatus(source_).screen;
      return s.phase == Phase::Running && s.monitorNumber == monitor && s.monitor &&
             s.monitor->width == width && s.monitor->height == height;
    });
  }

  // What the portal and its back end said, for a failure's message.
  std::string portalLogs() const {
    return "--- xdg-desktop-portal:\n" + session_->log("xdg-desktop-portal") +
           "--- xdg-desktop-portal-gnome:\n" + session_->log("xdg-desktop-portal-gnome");
  }

  void TearDown() override {
    EngineTest::TearDown();
    source_ = {};  // stops the capture before the desktop goes
    session_.reset();
  }

  std::unique_ptr<WaylandSession> session_;
  com::Ref<media::IMDeviceChooser> source_;
  std::shared_ptr<FrameTap> frames_;
};

// A first start: the portal asks which monitor, once for each; the answers are kept, and a
// later start asks nothing and casts the same monitors.
TEST_F(WaylandCapture, AsksOncePerMonitorAndKeepsTheAnswers) {
  ASSERT_NO_FATAL_FAILURE(startSession(Desktop::Gnome));
  const std::string dir = session_->folder();
  {
    auto answer = session_->answerDialog(1, dir + "/answer-1.log");
    start(source_, source_.get());
    EXPECT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne))
        << state(source_) << "\n"
        << lumavex::test::readFile(dir + "/answer-1.log") << portalLogs();
    EXPECT_TRUE(runs(1, 1280, 720)) << state(source_);
    EXPECT_EQ(answer.stop(), 0) << lumavex::test::readFile(dir + "/answer-1.log");
  }
  {
    auto answer = session_->answerDialog(2, dir + "/answer-2.log");
    set(source_, u"device::capture.screen_index", u"1");
    EXPECT_TRUE(showsColour(*frames_, 1920, 1080, WaylandSession::kColourTwo))
        << state(source_) << "\n"
        << lumavex::test::readFile(dir + "/answer-2.log") << portalLogs();
    EXPECT_TRUE(runs(2, 1920, 1080)) << state(source_);
    EXPECT_EQ(answer.stop(), 0) << lumavex::test::readFile(dir + "/answer-2.log");
  }
  EXPECT_NE(RestoreTokens(tokenFile()).get(0), "");
  EXPECT_NE(RestoreTokens(tokenFile()).get(1), "");
  EXPECT_EQ(modeOf(tokenFile()), 0600u);

  // The next start, with nobody to answer a dialog: the kept answers are enough.
  source_.query<media::IMObject>()->CloseObject();
  ASSERT_TRUE(reaches(Phase::Idle, 2)) << state(source_);
  source_ = {};
  source_ = createSource();
  ASSERT_EQ(source_->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0), com::S_OK);
  set(source_, u"device::capture.screen_index", u"1");
  frames_ = tap(source_);
  start(source_, source_.get());
  EXPECT_TRUE(showsColour(*frames_, 1920, 1080, WaylandSession::kColourTwo))
      << state(source_) << portalLogs();
  set(source_, u"device::capture.screen_index", u"0");
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne))
      << state(source_) << portalLogs();
  EXPECT_TRUE(runs(1, 1280, 720)) << state(source_);
}

// GNOME sends a picture only when the screen changes: a still screen still gives a frame at
// every slot of the capture rate, and a change reaches the next frames.
TEST_F(WaylandCapture, AStillScreenKeepsTheRateAndAChangeArrives) {
  ASSERT_NO_FATAL_FAILURE(startReturningSession());
  start(source_, source_.get());
  ASSERT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne))
      << state(source_) << portalLogs();

  const auto before = counters(source_);
  frames_->clear();
  ASSERT_TRUE(eventually([&] { return frames_->video().timestamps_ns.size() >= 120; }))
      << state(source_);
  const auto after = counters(source_);
  const auto video = frames_->video();
  EXPECT_DOUBLE_EQ(frameRate(video.last), 60.0);
  for (std::size_t i = 1; i < video.timestamps_ns.size(); ++i)
    EXPECT_GT(video.timestamps_ns[i], video.timestamps_ns[i - 1]) << "frame " << i;
  // Two seconds of frames out of a picture or two from the compositor.
  EXPECT_GE(after.framesOut - before.framesOut, 120);
  EXPECT_LE(after.framesIn - before.framesIn, 10);

  const Rgb changed{0x30, 0xa0, 0x50};
  session_->paint(1, changed);
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, changed)) << state(source_);
}

// Sharing stopped from the desktop's side, and the portal's back end dying: the state says so,
// nothing hangs, and the capture comes back without a person, with the kept answer.
TEST_F(WaylandCapture, ComesBackWhenTheDesktopStopsTheCast) {
  ASSERT_NO_FATAL_FAILURE(startReturningSession());
  start(source_, source_.get());
  ASSERT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne))
      << state(source_) << portalLogs();

  // "Stop sharing".
  ASSERT_EQ(session_->endCasts(), 1);
  EXPECT_TRUE(reaches(Phase::Waiting, 1)) << state(source_);
  EXPECT_TRUE(runs(1, 1280, 720)) << state(source_) << portalLogs();
  frames_->clear();
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne)) << state(source_);

  // The back end goes away: the cast it made ends with it, and asking again fails until it is
  // back; then the kept answer is enough again.
  session_->killBackEnd();
  EXPECT_TRUE(reaches(Phase::Failed, 1)) << state(source_) << portalLogs();
  std::string why;
  ASSERT_TRUE(session_->restartBackEnd(&why)) << why;
  EXPECT_TRUE(runs(1, 1280, 720)) << state(source_) << portalLogs();
  frames_->clear();
  session_->paint(1, WaylandSession::kColourTwo);
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourTwo)) << state(source_);
  EXPECT_EQ(source_.query<media::IMObject>()->CloseObject(), com::S_OK);
  EXPECT_TRUE(reaches(Phase::Idle, 1)) << state(source_);
}

// The card stand-in on a Wayland desktop: a display output is an X window through Xwayland,
// which must still cover its whole monitor above the desktop's own full-screen picture there,
// as the compositor shows it (cast through the portal).
TEST_F(WaylandCapture, ADisplayOutputCoversItsMonitorThroughXwayland) {
  ASSERT_NO_FATAL_FAILURE(startReturningSession(true));
  start(source_, source_.get());
  ASSERT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne))
      << state(source_) << portalLogs();
  auto renderer = createRenderer();
  ASSERT_EQ(renderer->ChooseDevice(u"renderer", u"Display 2", 0), com::S_OK);
  start(renderer, source_.get());
  const std::string display = std::getenv("DISPLAY");
  std::vector<Window> outputs;
  ASSERT_TRUE(eventually([&] {
    outputs = lumavex::test::findWindowsAnywhere(display, "Lumavex output: display 2");
    return outputs.size() == 1 && lumavex::test::windowGeometry(display, outputs[0]).viewable;
  })) << state(renderer);
  const auto g = lumavex::test::windowGeometry(display, outputs[0]);
  EXPECT_EQ(g.x, 1280);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.width, 1920);
  EXPECT_EQ(g.height, 1080);

  // Monitor 2 as the compositor shows it: monitor 1's picture, scaled to fill it.
  auto second = createSource();
  ASSERT_EQ(second->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0), com::S_OK);
  set(second, u"device::capture.screen_index", u"1");
  auto cast = tap(second);
  start(second, second.get());
  EXPECT_TRUE(showsColour(*cast, 1920, 1080, WaylandSession::kColourOne)) << state(second) << "\n"
                                                                          << state(renderer);
  EXPECT_EQ(renderer.query<media::IMObject>()->CloseObject(), com::S_OK);
  EXPECT_EQ(second.query<media::IMObject>()->CloseObject(), com::S_OK);
}

TEST_F(WaylandCapture, WithoutThePortalSaysWhyAndKeepsTrying) {
  ASSERT_NO_FATAL_FAILURE(startSession(Desktop::Sway, false));
  start(source_, source_.get());
  EXPECT_TRUE(reaches(Phase::Failed, 1, "no screen-cast portal on the session bus"))
      << state(source_);
  EXPECT_EQ(frames_->video().frames, 0);
  // Other choices still go through, and the source closes cleanly.
  set(source_, u"device::capture.screen_index", u"1");
  EXPECT_TRUE(reaches(Phase::Failed, 2)) << state(source_);
  EXPECT_EQ(source_.query<media::IMObject>()->CloseObject(), com::S_OK);
  EXPECT_TRUE(reaches(Phase::Idle, 2)) << state(source_);
}

TEST_F(WaylandCapture, WhereTheBackEndCannotCastSaysWhy) {
  if (hasRenderNode()) GTEST_SKIP() << "the back end can cast here";
  ASSERT_NO_FATAL_FAILURE(startSession(Desktop::Sway));
  session_->choose("HEADLESS-1");
  start(source_, source_.get());
  EXPECT_TRUE(reaches(Phase::Failed, 1, "the screen-cast portal could not start the cast"))
      << state(source_);
  // The conversation got as far as the person's choice.
  EXPECT_TRUE(contains(lumavex::test::readFile(session_->folder() + "/xdg-desktop-portal-wlr.log"),
                       "output chooser selects HEADLESS-1"));
  EXPECT_EQ(frames_->video().frames, 0);
}

// Sound on a Wayland desktop comes from PipeWire's PulseAudio service, as from PulseAudio; here
// on the GNOME desktop, while the portal casts.
TEST_F(WaylandCapture, LoopbackWorksThroughPipeWirePulse) {
  ASSERT_NO_FATAL_FAILURE(startReturningSession());
  ASSERT_EQ(source_->ChooseDevice(u"ext_audio", u"PC Sounds (Loopback)", 0), com::S_OK);
  start(source_, source_.get());
  lumavex::test::Tone tone(1000);
  ASSERT_TRUE(eventually([&] {
    return sourceStatus(source_).sound == SoundFeed::Loopback::Running;
  })) << state(source_);
  EXPECT_TRUE(hears(*frames_, 1000)) << state(source_);
}

// The node of a picture made inside the session's PipeWire, found by its name.
std::uint32_t nodeNamed(const std::string& name) {
  std::string listing;
  lumavex::test::runProgram({"pw-cli", "ls", "Node"}, {}, &listing);
  std::istringstream lines(listing);
  std::string line;
  std::uint32_t id = 0;
  while (std::getline(lines, line)) {
    unsigned n;
    if (std::sscanf(line.c_str(), " id %u,", &n) == 1) id = n;
    if (contains(line, "node.name = \"" + name + "\"")) return id;
  }
  return 0;
}

// A connection to the session's PipeWire, as the portal hands one out.
UniqueFd connectToPipeWire() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/pipewire-0",
                std::getenv("PIPEWIRE_RUNTIME_DIR"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// The PipeWire half alone, on a stream GStreamer publishes in the session (what the portal's
// back end would publish for a monitor): BGRx frames of its size and colour at the capture rate,
// and the stream's end told as an error, as when a desktop ends a cast without a word.
TEST_F(WaylandCapture, ReadsAPipeWireStreamUntilItEnds) {
  ASSERT_NO_FATAL_FAILURE(startSession(Desktop::Sway, false));
  lumavex::test::ChildProcess producer(
      {"gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color", "foreground-color=0xff1478c8",
       "!", "video/x-raw,format=RGBx,width=1920,height=1080,framerate=10/1", "!", "pipewiresink",
       "mode=provide",
       "stream-properties=props,media.class=Video/Source,node.name=lumavex-test-picture"},
      {}, session_->folder() + "/producer.log");
  std::uint32_t node = 0;
  ASSERT_TRUE(eventually([&] { return (node = nodeNamed("lumavex-test-picture")) != 0; }))
      << lumavex::test::readFile(session_->folder() + "/producer.log");

  FrameHub hub;
  auto frames = std::make_shared<FrameTap>();
  hub.add(frames);
  ManualClock clock;
  ObjectLog log("capture source");
  PipeWireCapture capture(hub, clock, log);
  CastRemotes remotes{connectToPipeWire(), connectToPipeWire()};
  ASSERT_TRUE(remotes.pictures && remotes.watch);
  std::string why;
  ASSERT_TRUE(capture.start(std::move(remotes), node, 30, &why)) << why;
  ASSERT_TRUE(eventually([&] { return capture.picturesReceived() > 0; }))
      << capture.takeError().value_or("no error");

  // Each slot of the capture rate publishes the newest picture, however few the stream sends.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
  ASSERT_TRUE(clock.waitForSleepers(1));
  frames->clear();
  const int before = frames->video().frames;
  for (int slot = 0; slot < 30; ++slot) {
    const auto begun = clock.waitsBegun();
    clock.advance(period);
    ASSERT_TRUE(clock.waitForSleepers(1, begun));
  }
  auto video = frames->video();
  EXPECT_EQ(video.frames - before, 30);
  ASSERT_EQ(video.timestamps_ns.size(), 30u);
  for (std::size_t i = 1; i < video.timestamps_ns.size(); ++i)
    EXPECT_EQ(video.timestamps_ns[i] - video.timestamps_ns[i - 1], period.count());
  EXPECT_EQ(video.last.width, 1920);
  EXPECT_EQ(video.last.height, 1080);
  EXPECT_EQ(pixelFormat(video.last), "BGRx");
  EXPECT_DOUBLE_EQ(frameRate(video.last), 30.0);
  EXPECT_TRUE(lumavex::test::near(pixelAt(video.last, 960, 540), WaylandSession::kColourTwo))
      << lumavex::test::toString(pixelAt(video.last, 960, 540));
  EXPECT_EQ(capture.takeError(), std::nullopt);

  // The producer goes: its node leaves the registry, and that is told once.
  producer.stop();
  std::optional<std::string> error;
  EXPECT_TRUE(eventually([&] { return (error = capture.takeError()).has_value(); }));
  EXPECT_EQ(error.value_or(""), "the monitor's stream went away");
  EXPECT_EQ(capture.takeError(), std::nullopt);
  capture.stop();
  hub.remove(frames.get());
}

}  // namespace
}  // namespace engine::test
