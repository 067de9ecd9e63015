// The X11 screen source: grabs the chosen monitor of the X display (screen_capture.h), falls
// back to the primary monitor while the chosen one is missing, and starts the grab again when
// it stops because the screen changed under it.
#include <chrono>

#include "engine/capture/screen_capture.h"
#include "engine/capture/screen_source.h"
#include "engine/core/retry.h"

namespace engine {

namespace {

class X11Screen final : public ScreenSource {
 public:
  X11Screen(FrameHub& hub, Clock& clock, const ObjectLog& log)
      : clock_(clock), log_(log), capture_(hub, clock, log) {}

  ScreenStatus reconcile(Display* display, const ScreenWish& wish) override {
    ScreenStatus status;
    // The monitors are listed afresh on every pass, so a monitor that appears or goes is seen on
    // the next pass.
    const std::vector<Monitor> monitors = listMonitors(display);
    // An empty list is taken as no display; the retry state is reset so that, once a display is
    // back, the first start is not held off.
    if (monitors.empty()) {
      capture_.stop();
      start_.reset();
      status.phase = wish.started ? Phase::Failed : Phase::Idle;
      status.reason = "no X display";
      status.detail = "no X display to capture";
      return status;
    }
    const bool missing = wish.screenIndex >= int(monitors.size());
    // Example: screenIndex 2 with two monitors captures monitor 1 (index 0) and reports
    // missingMonitor 3.
    const int number = missing ? 0 : wish.screenIndex;
    const Monitor& monitor = monitors[number];
    status.monitor = monitor;
    status.monitorNumber = number + 1;
    if (missing) status.missingMonitor = wish.screenIndex + 1;
    const std::string which =
        "monitor " + std::to_string(number + 1) + " (" + geometryText(monitor) + ")";

    if (!wish.started) {
      // Not wanted: the capture stops, the retry schedule is reset and the phase stays Idle.
      capture_.stop();
      start_.reset();
      status.detail = "will capture " + which;
    } else {
      grab(monitor, wish);
      if (start_.failing()) {
        status.phase = Phase::Failed;
        status.reason = start_.failure();
        status.detail = "cannot capture " + which + ": " + start_.failure();
      } else {
        // Starting covers a start that is not due yet, so nothing runs and nothing has failed.
        status.phase = capture_.running() ? Phase::Running : Phase::Starting;
        status.detail =
            "capturing " + which + " at " + std::to_string(wish.framesPerSecond) + " fps";
      }
    }
    if (missing)
      status.detail += "; monitor " + std::to_string(wish.screenIndex + 1) +
                       " is missing, falling back to the primary monitor";
    return status;
  }

  void stop() override { capture_.stop(); }

  ScreenCounters counters() const override {
    const std::int64_t captured = capture_.framesCaptured();
    // Every grab is published, so the grab count serves for both pictures in and frames out.
    return {captured, captured, capture_.framesMissed()};
  }

 private:
  void grab(const Monitor& monitor, const ScreenWish& wish) {
    if (capture_.running()) {
      if (auto error = capture_.takeError()) {
        // Most often the screen changed size under the grab; it starts afresh below.
        log_.debug("the capture stopped: %s", error->c_str());
        // Stopping here makes the check below see no running capture and start it again with the
        // current monitor.
        capture_.stop();
      }
    }
    const CaptureConfig config{monitor, wish.framesPerSecond, wish.showPointer,
                               wish.highlightPointer, wish.showClicks};
    const CaptureConfig& now = capture_.config();
    // Only a change of monitor or rate restarts the capture; pointer settings change while it
    // runs.
    if (capture_.running() && now.monitor == config.monitor &&
        now.framesPerSecond == config.framesPerSecond) {
      if (!(now == config))
        capture_.setPointer(config.showPointer, config.highlightPointer, config.showClicks);
      return;
    }
    // attempted_ is the last configuration tried; a different one, or a rebind, calls hurry() on
    // start_ before its due check.
    if (wish.rebind || !(config == attempted_)) start_.hurry();
    if (!start_.due(clock_.now_ns())) return;
    // Recorded before the attempt, so a failing start with the same configuration does not hurry
    // the next pass.
    attempted_ = config;
    std::string why;
    if (capture_.start(config, &why))
      start_.worked(log_);
    else
      start_.failed(log_, clock_.now_ns(), why);
  }

  Clock& clock_;
  const ObjectLog& log_;
  ScreenCapture capture_;
  Retry start_{"the capture", std::chrono::seconds(1)};
  CaptureConfig attempted_;
};

}  // namespace

std::unique_ptr<ScreenSource> makeX11Screen(FrameHub& hub, Clock& clock, const ObjectLog& log) {
  return std::make_unique<X11Screen>(hub, clock, log);
}

}  // namespace engine
