// The capture source on a Wayland desktop: headless sway with two outputs of different sizes,
// the screen-cast portal with xdg-desktop-portal-wlr (its chooser answers for the person), and
// PipeWire; plus the two parts that need no desktop, the choice of the capture path and the
// restore token file.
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
#include "tests/engine/capture/engine_fixture.h"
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
constexpr const char* kNoRenderNode =
    "xdg-desktop-portal-wlr casts only with a DMA-BUF capable renderer, and this machine has no "
    "GPU render node (/dev/dri/renderD*)";

class WaylandCapture : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    // Nothing here needs a network; a namespace of its own keeps anything that might announce
    // itself (PipeWire's or the portal's modules) off the machine's.
    if (::unshare(CLONE_NEWNET) != 0) std::perror("unshare(CLONE_NEWNET)");
  }

  void startSession(bool portal) {
    std::string why;
    session_ = WaylandSession::start(portal, &why);
    ASSERT_TRUE(session_) << why;
    session_->makeCurrent();
    source_ = createSource();
    ASSERT_EQ(source_->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0), com::S_OK);
    frames_ = tap(source_);
  }

  // Waits until the source's state text holds `part`.
  bool stateSays(const std::string& part) {
    return eventually([&] { return contains(state(source_), part); });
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

TEST_F(WaylandCapture, CapturesTheChosenMonitorsThroughThePortal) {
  if (!hasRenderNode()) GTEST_SKIP() << kNoRenderNode;
  ASSERT_NO_FATAL_FAILURE(startSession(true));
  session_->choose("HEADLESS-1");
  start(source_, source_.get());
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne)) << state(source_);
  EXPECT_TRUE(stateSays("running: capturing monitor 1 (1280x720) through the screen-cast portal"))
      << state(source_);

  // "Secundário": a new session, for which the person picks the second output.
  session_->choose("HEADLESS-2");
  set(source_, u"device::capture.screen_index", u"1");
  EXPECT_TRUE(showsColour(*frames_, 1920, 1080, WaylandSession::kColourTwo)) << state(source_);
  EXPECT_TRUE(stateSays("running: capturing monitor 2 (1920x1080) through the screen-cast portal"))
      << state(source_);

  // A still screen still gives frames at the capture rate.
  frames_->clear();
  EXPECT_TRUE(eventually([&] { return frames_->video().timestamps_ns.size() >= 30; }))
      << state(source_);
  EXPECT_DOUBLE_EQ(frameRate(frames_->video().last), 60.0);
}

TEST_F(WaylandCapture, KeepsThePortalsRestoreTokenInAPrivateFile) {
  if (!hasRenderNode()) GTEST_SKIP() << kNoRenderNode;
  ASSERT_NO_FATAL_FAILURE(startSession(true));
  if (session_->backendScreenCastVersion() < 4)
    GTEST_SKIP() << "this xdg-desktop-portal-wlr implements version "
                 << session_->backendScreenCastVersion()
                 << " of the screen cast, which gives no restore tokens (they came with 4)";
  session_->choose("HEADLESS-1");
  start(source_, source_.get());
  ASSERT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne)) << state(source_);
  const std::string file = session_->folder() + "/state/lumavex/screencast-tokens";
  ASSERT_TRUE(eventually([&] { return RestoreTokens(file).get(0) != ""; })) << state(source_);
  EXPECT_EQ(modeOf(file), 0600u);

  // Asked again for the same monitor, the portal restores it without asking: the chooser
  // would pick the other output now.
  session_->choose("HEADLESS-2");
  source_.query<media::IMObject>()->CloseObject();
  ASSERT_TRUE(stateSays("idle:")) << state(source_);
  start(source_, source_.get());
  frames_->clear();
  EXPECT_TRUE(showsColour(*frames_, 1280, 720, WaylandSession::kColourOne)) << state(source_);
}

TEST_F(WaylandCapture, WithoutThePortalSaysWhyAndKeepsTrying) {
  ASSERT_NO_FATAL_FAILURE(startSession(false));
  start(source_, source_.get());
  EXPECT_TRUE(
      stateSays("failed: cannot capture monitor 1 through the screen-cast portal: no "
                "screen-cast portal on the session bus"))
      << state(source_);
  EXPECT_EQ(frames_->video().frames, 0);
  // Other choices still go through, and the source closes cleanly.
  set(source_, u"device::capture.screen_index", u"1");
  EXPECT_TRUE(stateSays("cannot capture monitor 2 through the screen-cast portal"))
      << state(source_);
  EXPECT_EQ(source_.query<media::IMObject>()->CloseObject(), com::S_OK);
  EXPECT_TRUE(stateSays("idle: will capture monitor 2")) << state(source_);
}

TEST_F(WaylandCapture, WhereTheBackEndCannotCastSaysWhy) {
  if (hasRenderNode()) GTEST_SKIP() << "the back end can cast here";
  ASSERT_NO_FATAL_FAILURE(startSession(true));
  session_->choose("HEADLESS-1");
  start(source_, source_.get());
  EXPECT_TRUE(
      stateSays("failed: cannot capture monitor 1 through the screen-cast portal: the "
                "screen-cast portal could not start the cast"))
      << state(source_);
  // The conversation got as far as the person's choice.
  EXPECT_TRUE(contains(lumavex::test::readFile(session_->folder() + "/xdg-desktop-portal-wlr.log"),
                       "output chooser selects HEADLESS-1"));
  EXPECT_EQ(frames_->video().frames, 0);
}

// Sound on a Wayland desktop comes from PipeWire's PulseAudio service, as from PulseAudio.
TEST_F(WaylandCapture, LoopbackWorksThroughPipeWirePulse) {
  ASSERT_NO_FATAL_FAILURE(startSession(false));
  ASSERT_EQ(source_->ChooseDevice(u"ext_audio", u"PC Sounds (Loopback)", 0), com::S_OK);
  start(source_, source_.get());
  lumavex::test::Tone tone(1000);
  ASSERT_TRUE(stateSays("sound: loopback of the default output")) << state(source_);
  // Half a second at a time until one holds the tone: the first may begin before it.
  EXPECT_TRUE(eventually([&] {
    int rate = 0, channels = 0;
    auto samples = frames_->samples(&rate, &channels);
    if (samples.size() < 48000) return false;
    frames_->clear();
    return rate == 48000 && channels == 2 &&
           std::abs(
               lumavex::test::dominantFrequency_hz(samples.data(), samples.size() / 2, 2, rate) -
               1000) < 5;
  })) << state(source_);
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
// back end would publish for a monitor): BGRx frames of its size and colour at the capture rate.
TEST_F(WaylandCapture, ReadsAPipeWireStream) {
  ASSERT_NO_FATAL_FAILURE(startSession(false));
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
  PipeWireCapture capture(hub, clock);
  UniqueFd remote = connectToPipeWire();
  ASSERT_TRUE(remote);
  std::string why;
  ASSERT_TRUE(capture.start(std::move(remote), node, 30, &why)) << why;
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
  capture.stop();
  hub.remove(frames.get());
}

}  // namespace
}  // namespace engine::test
