// 1080p60 screen capture converted to the NDI output's format (1920x1080 60p, 4:2:2 8-bit) for a
// span of time, on both ways the capture source reads a monitor, through the same engine objects:
// - the screen-cast portal on a private GNOME desktop (headless mutter, monitor 2, 1920x1080),
//   whose picture keeps moving so that mutter sends pictures all the time;
// - the X11 grab on an Xvfb of 1920x1080, against ffmpeg's own x11grab to UYVY on that display.
//
//   build/bin/capture_bench [seconds] [both|portal|x11]      (default 30, both)
//
// For each way: frames the renderer delivered, frames dropped and CPU seconds per frame of this
// process, and beside them the display server's share of the machine (Xvfb's, which copies each
// grabbed picture into our shared memory; mutter's, which renders each cast picture). For the
// portal also: the pictures mutter sent against those that left the source, and the delay from
// a new colour drawn on the monitor to the first frame of the source that shows it. Prints the
// machine's load with the figures, since other work shares its cores. Asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture_source.h"
#include "engine/capture/restore_tokens.h"
#include "engine/core/boundary.h"
#include "engine/output/renderer.h"
#include "tests/support/support.h"
#include "tests/support/wayland_session.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using lumavex::test::Rgb;
using lumavex::test::WaylandSession;

double cpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

// User and system time of another process so far, from /proc/PID/stat; -1 when it is gone.
double otherProcessCpuSeconds(pid_t pid) {
  std::string stat = lumavex::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto end = stat.rfind(')');
  if (pid <= 0 || end == std::string::npos) return -1;
  // After the name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The whole machine's busy and total time from /proc/stat, in ticks.
struct MachineTime {
  unsigned long long busy = 0;
  unsigned long long total = 0;
  static MachineTime now() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    MachineTime t;
    unsigned long long v;
    for (int n = 0; n < 8 && stat >> v; ++n) {
      t.total += v;
      if (n != 3 && n != 4) t.busy += v;  // 3 idle, 4 iowait
    }
    return t;
  }
};

std::string loadAverage() {
  std::string text = lumavex::test::readFile("/proc/loadavg");
  std::istringstream words(text);
  std::string one, five, fifteen;
  words >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Sets variables for as long as it lives; what they were comes back after ("" = unset).
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::map<std::string, std::string>& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvironmentScope() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Counts the renderer's converted frames.
class CountingSink final : public engine::FrameSink {
 public:
  void onVideo(const engine::VideoFrame&) override { ++frames; }
  void onAudio(const engine::AudioBlock&) override {}
  std::atomic<long> frames{0};
};

// Watches what leaves the capture source: counts frames and distinct pictures (a repeated
// picture is published over the same memory as before; a new one never is, since the newest is
// held while the next is made), and, when asked for a colour, finds the first frame whose
// middle shows it.
class SourceWatch final : public engine::FrameSink {
 public:
  void onVideo(const engine::VideoFrame& frame) override {
    engine::BufferMap map(frame.buffer.get(), GST_MAP_READ);
    if (!map) return;
    ++frames;
    if (map.data() != last_) ++pictures;
    last_ = map.data();
    const std::uint32_t wanted = wanted_;
    if (!wanted) return;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, frame.caps.get())) return;
    // BGRx: the middle pixel's blue, green and red.
    const int x = frame.width / 2, y = frame.height / 2;
    const std::size_t at = std::size_t(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + x * 4;
    if (at + 3 > map.size()) return;
    const Rgb seen{map.data()[at + 2], map.data()[at + 1], map.data()[at]};
    if (lumavex::test::near(seen, colourOf(wanted), 6)) {
      seen_ns_ = frame.timestamp_ns;
      wanted_ = 0;
    }
  }
  void onAudio(const engine::AudioBlock&) override {}

  // From now on, looks for `colour`; seenAt() gives the first frame's time once found.
  void lookFor(Rgb colour) {
    seen_ns_ = 0;
    wanted_ = 0x1000000u | std::uint32_t(colour.r << 16 | colour.g << 8 | colour.b);
  }
  std::int64_t seenAt() const { return seen_ns_; }

  std::atomic<long> frames{0};
  std::atomic<long> pictures{0};

 private:
  static Rgb colourOf(std::uint32_t v) {
    return Rgb{int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
  }
  const guint8* last_ = nullptr;  // the publishing thread's only
  std::atomic<std::uint32_t> wanted_{0};
  std::atomic<std::int64_t> seen_ns_{0};
};

// What one span of capture gave.
struct Span {
  double wall_s = 0;
  long delivered = 0;  // frames the renderer converted
  long dropped = 0;    // by the source and the renderer
  double cpu_s = 0;    // this process
  long pictures = 0;   // distinct pictures that left the source
  long offered = 0;    // pictures that reached the source (on Wayland: the compositor's)
  std::vector<std::pair<std::string, double>> othersCpu_s;  // other processes' CPU seconds
  double machineBusy = 0;                                   // share of all cores busy, 0..1
  std::string loadBefore, loadAfter;
};

// A capture source and a renderer taking its output, as the program makes them; started on
// the monitor `screenIndex` (from 0) and closed when this goes.
class EngineCapture {
 public:
  explicit EngineCapture(int screenIndex) {
    engine::CaptureSource::createOn(engine::systemClock(), media::IMObject::iid,
                                    reinterpret_cast<void**>(source_.put()));
    engine::Renderer::createOn(engine::systemClock(), media::IMObject::iid,
                               reinterpret_cast<void**>(renderer_.put()));
    source_.query<engine::IFrameSource>()->addSink(watch_);
    renderer_.query<engine::IFrameSource>()->addSink(converted_);
    const std::u16string index = std::u16string(1, char16_t(u'0' + screenIndex));
    source_.query<media::IMProps>()->SetProperty(u"device::capture.screen_index", index.c_str());
    source_->StartObject(source_.get());
    renderer_->StartObject(source_.get());
  }
  ~EngineCapture() {
    renderer_.query<engine::IFrameSource>()->removeSink(converted_.get());
    renderer_->CloseObject();
    source_->CloseObject();
    renderer_.reset();
    source_.reset();
  }
  EngineCapture(const EngineCapture&) = delete;
  EngineCapture& operator=(const EngineCapture&) = delete;

  // Waits for the first converted frame, then a second more, so that start-up is not measured.
  bool waitUntilRunning(std::chrono::seconds limit) {
    if (!lumavex::test::eventually([&] { return converted_->frames > 0; }, limit)) return false;
    std::this_thread::sleep_for(1s);
    return true;
  }

  // Measures `seconds` of capture; `others`: processes whose CPU time to take over the span.
  Span measure(int seconds, const std::vector<std::pair<std::string, pid_t>>& others) {
    Span span;
    span.loadBefore = loadAverage();
    media::ObjectCounters sourceBefore, rendererBefore, sourceAfter, rendererAfter;
    source_->ObjectCounters(&sourceBefore);
    renderer_->ObjectCounters(&rendererBefore);
    const long convertedBefore = converted_->frames, picturesBefore = watch_->pictures;
    std::vector<double> othersBefore;
    for (const auto& other : others) othersBefore.push_back(otherProcessCpuSeconds(other.second));
    const MachineTime machineBefore = MachineTime::now();
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    span.cpu_s = processCpuSeconds() - cpuBefore;
    span.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const MachineTime machineAfter = MachineTime::now();
    for (std::size_t i = 0; i < others.size(); ++i)
      span.othersCpu_s.emplace_back(others[i].first,
                                    otherProcessCpuSeconds(others[i].second) - othersBefore[i]);
    span.delivered = converted_->frames - convertedBefore;
    span.pictures = watch_->pictures - picturesBefore;
    source_->ObjectCounters(&sourceAfter);
    renderer_->ObjectCounters(&rendererAfter);
    span.offered = long(sourceAfter.framesIn - sourceBefore.framesIn);
    span.dropped = long(sourceAfter.framesDropped - sourceBefore.framesDropped +
                        rendererAfter.framesDropped - rendererBefore.framesDropped);
    if (machineAfter.total > machineBefore.total)
      span.machineBusy = double(machineAfter.busy - machineBefore.busy) /
                         double(machineAfter.total - machineBefore.total);
    span.loadAfter = loadAverage();
    return span;
  }

  SourceWatch& watch() { return *watch_; }
  std::string state() {
    media::WideString text;
    source_->ObjectState(&text);
    return engine::toUtf8(text.c_str());
  }

 private:
  com::Apartment apartment_;
  com::Ref<media::IMObject> source_, renderer_;
  std::shared_ptr<SourceWatch> watch_ = std::make_shared<SourceWatch>();
  std::shared_ptr<CountingSink> converted_ = std::make_shared<CountingSink>();
};

void printSpan(const char* name, const Span& s) {
  std::printf(
      "%s: frames delivered %ld (%.2f fps), frames dropped %ld, CPU %.2f s, %.5f CPU s/frame\n",
      name, s.delivered, s.delivered / s.wall_s, s.dropped, s.cpu_s,
      s.delivered ? s.cpu_s / double(s.delivered) : 0.0);
  std::printf("%s: machine %.0f%% busy over %.1f s (%ld cores); load average %s before, %s after\n",
              name, 100 * s.machineBusy, s.wall_s, sysconf(_SC_NPROCESSORS_ONLN),
              s.loadBefore.c_str(), s.loadAfter.c_str());
  for (const auto& [other, cpu_s] : s.othersCpu_s)
    std::printf("%s: %s CPU %.2f s, %.0f%% of one core, %.0f%% of the machine\n", name,
                other.c_str(), cpu_s, 100 * cpu_s / s.wall_s,
                100 * cpu_s / s.wall_s / double(sysconf(_SC_NPROCESSORS_ONLN)));
}

double perFrame(const Span& s) {
  return s.delivered ? s.cpu_s / double(s.delivered) : 0;
}

struct FfmpegRun {
  long frames = 0;
  double cpu_s = 0;
  bool ok = false;
};

// ffmpeg's x11grab for `seconds`; its frame count from its log and its CPU time from wait4.
FfmpegRun runFfmpeg(const std::string& display, int seconds, const std::string& logPath) {
  std::vector<std::string> args{
      "ffmpeg",    "-hide_banner", "-nostdin",   "-loglevel", "info",
      "-f",        "x11grab",      "-framerate", "60",        "-video_size",
      "1920x1080", "-i",           display,      "-t",        std::to_string(seconds),
      "-pix_fmt",  "uyvy422",      "-f",         "null",      "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  FfmpegRun run;
  int err = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.cpu_s = cpuSeconds(usage);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The last "frame=  N" of its progress lines.
  std::string text = lumavex::test::readFile(logPath);
  std::regex frame("frame=\\s*(\\d+)");
  for (std::sregex_iterator it(text.begin(), text.end(), frame), end; it != end; ++it)
    run.frames = std::stol((*it)[1]);
  return run;
}

// The X11 grab of an Xvfb showing a still picture, then ffmpeg on the same display. The CPU
// seconds per frame of the engine, or 0 when it did not run.
double benchX11(int seconds) {
  auto x = lumavex::test::XServer::startXvfb(1920, 1080);
  auto sound = lumavex::test::SoundServer::start();
  EnvironmentScope env({{"DISPLAY", x->display()}, {"LUMAVEX_CAPTURE", "x11"}});
  sound->makeCurrent();
  lumavex::test::PictureWindow picture(x->display(), 0, 0, 1920, 1080);
  lumavex::test::TempDir dir("lumavex-bench");

  Span span;
  {
    EngineCapture capture(0);
    if (!capture.waitUntilRunning(30s)) {
      std::printf("x11: no frame within 30 s; the source says: %s\n", capture.state().c_str());
      return 0;
    }
    span = capture.measure(seconds, {{"Xvfb", x->pid()}});
  }
  std::printf("x11 grab 1920x1080 60p to 1920x1080 60p Y42B (Xvfb, still picture)\n");
  printSpan("x11", span);

  FfmpegRun ffmpeg = runFfmpeg(x->display(), seconds, dir.path() + "/ffmpeg.log");
  const double ffmpegPerFrame = ffmpeg.frames ? ffmpeg.cpu_s / double(ffmpeg.frames) : 0;
  if (ffmpeg.ok || ffmpeg.frames) {
    std::printf("ffmpeg x11grab to uyvy422: frames %ld, CPU %.2f s, %.5f CPU s/frame\n",
                ffmpeg.frames, ffmpeg.cpu_s, ffmpegPerFrame);
    if (ffmpegPerFrame > 0)
      std::printf("CPU per frame, x11 engine / ffmpeg: %.2f\n", perFrame(span) / ffmpegPerFrame);
  } else {
    std::printf("ffmpeg did not run; see nothing to compare\n");
  }
  return perFrame(span);
}

// The last lines of a log, for a reader who wants to know why something did not come.
std::string tail(const std::string& text, int lines = 15) {
  auto at = text.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

pid_t pidOf(const WaylandSession& session, const std::string& daemon) {
  return std::atoi(lumavex::test::readFile(session.folder() + "/" + daemon + ".pid").c_str());
}

// The picture log's time for monitor 2 drawing `colour`; 0 before it did.
std::int64_t drawnAt(const WaylandSession& session, Rgb colour) {
  const std::string text = session.log("picture");
  char needle[64];
  std::snprintf(needle, sizeof needle, "monitor 2 drew %02x%02x%02x at ", colour.r, colour.g,
                colour.b);
  auto at = text.rfind(needle);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + std::strlen(needle));
}

// Paints monitor 2 `changes` new colours (still moving) and gives, for each change seen, the
// delay from its drawing to the first frame of the source that shows it, in ms.
std::vector<double> measureDelays(WaylandSession& session, SourceWatch& watch, int changes,
                                  int* missed) {
  std::vector<double> delays_ms;
  for (int i = 0; i < changes; ++i) {
    // Distinct colours, each far from the one before and from the monitor's own.
    const Rgb colour{40 + (i * 53) % 180, 40 + (i * 97) % 180, 40 + (i * 31) % 180};
    watch.lookFor(colour);
    session.paint(2, colour, true);
    const bool seen = lumavex::test::eventually(
        [&] { return watch.seenAt() != 0 && drawnAt(session, colour) != 0; }, 5s);
    if (seen)
      delays_ms.push_back(double(watch.seenAt() - drawnAt(session, colour)) / 1e6);
    else
      ++*missed;
    // An uneven pause, so that changes fall at different points of the capture's slots.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + (i * 37) % 100));
  }
  return delays_ms;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = std::size_t(p * double(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The portal on a private GNOME desktop, monitor 2 granted beforehand so that no dialog comes.
// The CPU seconds per frame of the engine, or 0 when it did not run.
double benchPortal(int seconds, int changes) {
  std::string why;
  auto session = WaylandSession::start({WaylandSession::Desktop::Gnome, true, false}, &why);
  if (!session) {
    std::printf("portal: the GNOME desktop did not come up: %s\n", why.c_str());
    return 0;
  }
  std::map<std::string, std::string> env = session->environment();
  env["LUMAVEX_CAPTURE"] = "portal";
  EnvironmentScope scope(env);
  const std::string token = session->grantToken(2);
  if (token.empty() || !engine::RestoreTokens().put(1, token, &why)) {
    std::printf("portal: no restore token for monitor 2: %s\n", why.c_str());
    return 0;
  }
  session->paint(2, WaylandSession::kColourTwo, true);

  Span span;
  std::vector<double> delays_ms;
  int missed = 0;
  {
    EngineCapture capture(1);
    if (!capture.waitUntilRunning(60s)) {
      std::printf("portal: no frame within 60 s; the source says: %s\n", capture.state().c_str());
      for (const char* daemon : {"xdg-desktop-portal-gnome", "xdg-desktop-portal", "mutter"})
        std::printf("--- the end of %s's log:\n%s\n", daemon, tail(session->log(daemon)).c_str());
      return 0;
    }
    span = capture.measure(seconds, {{"mutter", pidOf(*session, "mutter")},
                                     {"pipewire", pidOf(*session, "pipewire")},
                                     {"picture program", pidOf(*session, "picture")}});
    delays_ms = measureDelays(*session, capture.watch(), changes, &missed);
  }

  std::printf("portal 1920x1080 (GNOME monitor 2, moving) to 1920x1080 60p Y42B\n");
  printSpan("portal", span);
  std::printf(
      "portal: pictures mutter sent %ld (%.2f a second), distinct pictures that left the source "
      "%ld (%.2f a second)\n",
      span.offered, span.offered / span.wall_s, span.pictures, span.pictures / span.wall_s);
  std::printf(
      "portal: delay from a new colour drawn to the first source frame showing it, over %zu "
      "changes (%d not seen): median %.1f ms, 95th percentile %.1f ms, least %.1f ms, most "
      "%.1f ms\n",
      delays_ms.size(), missed, percentile(delays_ms, 0.5), percentile(delays_ms, 0.95),
      percentile(delays_ms, 0), percentile(delays_ms, 1));
  return perFrame(span);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) seconds = 30;
  const std::string which = argc > 2 ? argv[2] : "both";
  // The renderer's NDI output listens on loopback only and announces nothing.
  setenv("LUMAVEX_NDI_BIND", "127.0.0.1", 1);
  setenv("LUMAVEX_NDI_PUBLISH", "0", 1);

  // The portal first: the engine keeps one X connection for the process once it opened one,
  // and the X11 part's Xvfb is gone by the end.
  double portal = 0, x11 = 0;
  if (which == "both" || which == "portal") portal = benchPortal(seconds, 30);
  if (which == "both" || which == "x11") x11 = benchX11(seconds);
  if (portal > 0 && x11 > 0) std::printf("CPU per frame, portal / x11: %.2f\n", portal / x11);
  return 0;
}
