// 1080p60 screen capture converted to the NDI output's format (1920x1080 60p, 4:2:2 8-bit) for a
// span of time, against ffmpeg's own x11grab to UYVY on the same display.
//
//   build-engine/bin/capture_bench [seconds]      (default 30)
//
// Starts its own Xvfb (1920x1080) and sound server. Prints frames delivered, frames dropped and
// CPU seconds per frame for the engine and for ffmpeg, and the ratio of the two. Asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture_source.h"
#include "engine/output/renderer.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

double cpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class CountingSink final : public engine::FrameSink {
 public:
  void onVideo(const engine::VideoFrame&) override { ++frames; }
  void onAudio(const engine::AudioBlock&) override {}
  std::atomic<long> frames{0};
};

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
  FILE* log = std::fopen(logPath.c_str(), "r");
  if (log) {
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) text.append(buf, n);
    std::fclose(log);
    std::regex frame("frame=\\s*(\\d+)");
    for (std::sregex_iterator it(text.begin(), text.end(), frame), end; it != end; ++it)
      run.frames = std::stol((*it)[1]);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) seconds = 30;
  // The renderer's NDI output listens on loopback only and announces nothing.
  setenv("LUMAVEX_NDI_BIND", "127.0.0.1", 1);
  setenv("LUMAVEX_NDI_PUBLISH", "0", 1);
  auto x = lumavex::test::XServer::startXvfb(1920, 1080);
  x->makeCurrent();
  auto sound = lumavex::test::SoundServer::start();
  sound->makeCurrent();
  lumavex::test::PictureWindow picture(x->display(), 0, 0, 1920, 1080);
  com::Apartment apartment;

  com::Ref<media::IMObject> source, renderer;
  engine::CaptureSource::create(media::IMObject::iid, reinterpret_cast<void**>(source.put()));
  engine::Renderer::create(media::IMObject::iid, reinterpret_cast<void**>(renderer.put()));
  auto sink = std::make_shared<CountingSink>();
  renderer.query<engine::IFrameSource>()->addSink(sink);
  source->StartObject(source.get());
  renderer->StartObject(source.get());

  // Counted from the first converted frame on, so start-up is not measured.
  while (sink->frames == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  media::ObjectCounters sourceBefore, rendererBefore;
  source->ObjectCounters(&sourceBefore);
  renderer->ObjectCounters(&rendererBefore);
  long framesBefore = sink->frames;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  getrusage(RUSAGE_SELF, &after);
  double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long delivered = sink->frames - framesBefore;
  media::ObjectCounters sourceAfter, rendererAfter;
  source->ObjectCounters(&sourceAfter);
  renderer->ObjectCounters(&rendererAfter);
  long dropped = long(sourceAfter.framesDropped - sourceBefore.framesDropped +
                      rendererAfter.framesDropped - rendererBefore.framesDropped);
  double engineCpu = cpuSeconds(after) - cpuSeconds(before);
  renderer.query<engine::IFrameSource>()->removeSink(sink.get());
  renderer->CloseObject();
  source->CloseObject();
  renderer.reset();
  source.reset();

  lumavex::test::TempDir dir("lumavex-bench");
  FfmpegRun ffmpeg = runFfmpeg(x->display(), seconds, dir.path() + "/ffmpeg.log");

  double enginePerFrame = delivered ? engineCpu / double(delivered) : 0;
  double ffmpegPerFrame = ffmpeg.frames ? ffmpeg.cpu_s / double(ffmpeg.frames) : 0;
  std::printf("capture 1920x1080 60p to 1920x1080 60p Y42B for %.1f s\n", wall_s);
  std::printf(
      "engine: frames delivered %ld (%.2f fps), frames dropped %ld, CPU %.2f s, "
      "%.5f CPU s/frame\n",
      delivered, delivered / wall_s, dropped, engineCpu, enginePerFrame);
  if (ffmpeg.ok || ffmpeg.frames) {
    std::printf("ffmpeg x11grab to uyvy422: frames %ld, CPU %.2f s, %.5f CPU s/frame\n",
                ffmpeg.frames, ffmpeg.cpu_s, ffmpegPerFrame);
    if (ffmpegPerFrame > 0)
      std::printf("CPU per frame, engine / ffmpeg: %.2f\n", enginePerFrame / ffmpegPerFrame);
  } else {
    std::printf("ffmpeg did not run; see nothing to compare\n");
  }
  return 0;
}
