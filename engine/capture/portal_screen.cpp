// The portal's screen source, for Wayland desktops: asks the screen-cast portal to share the
// chosen monitor (portal_screen_cast.h), reads what it shares from PipeWire
// (pipewire_capture.h), keeps the restore token the portal gives for each monitor
// (restore_tokens.h), and asks again when the cast ends.
//
// The portal is asked again after kRetry when it is not there or a session ended; after a
// failure that may have shown the person its dialog, only after kRetryAfterAsking, so as not
// to pester them; and a monitor the person declined to share not until the choice changes.
#include <chrono>

#include "engine/capture/pipewire_capture.h"
#include "engine/capture/portal_screen_cast.h"
#include "engine/capture/restore_tokens.h"
#include "engine/capture/screen_source.h"

namespace engine {

namespace {

constexpr auto kRetry = std::chrono::seconds(2);
constexpr auto kRetryAfterAsking = std::chrono::seconds(30);

class PortalScreen final : public ScreenSource {
 public:
  PortalScreen(FrameHub& hub, Clock& clock, const ObjectLog& log, std::function<void()> changed)
      : clock_(clock), log_(log), cast_(hub, clock, log), portal_(clock, log, std::move(changed)) {}

  ScreenStatus reconcile(Display*, const ScreenWish& wish) override {
    const std::int64_t now_ns = clock_.now_ns();
    if (!wish.started) {
      stop();
      attempt_ = Attempt{};
    } else {
      // Another monitor, or the pointer switched, is another session; a monitor the person
      // declined to share is asked for again once the choice changes.
      if (attempt_.open &&
          (attempt_.screenIndex != wish.screenIndex || attempt_.showPointer != wish.showPointer))
        stop();
      if (attempt_.screenIndex != wish.screenIndex) attempt_ = Attempt{};
      follow(portal_.status(), wish, now_ns);
      if (!attempt_.open && !attempt_.declined && now_ns >= attempt_.next_ns) {
        attempt_.open = true;
        attempt_.screenIndex = wish.screenIndex;
        attempt_.showPointer = wish.showPointer;
        portal_.open({tokens_.get(wish.screenIndex), wish.showPointer});
      }
    }
    return describe(portal_.status(), wish);
  }

  void stop() override {
    cast_.stop();
    portal_.close();
    attempt_.open = false;
  }

  ScreenCounters counters() const override {
    return {cast_.picturesReceived(), cast_.framesCaptured(), cast_.framesMissed()};
  }

 private:
  // What the control thread last asked of the portal, and how that went.
  struct Attempt {
    bool open = false;  // a session is asked for or streams
    int screenIndex = 0;
    bool showPointer = true;
    std::string failure;    // why the last attempt failed, or "" after one that worked
    std::string ended;      // why the last session ended, until the next streams
    bool declined = false;  // the person said no: not asked again until the choice changes
    std::int64_t next_ns = 0;
  };

  // Moves on with what the portal says: reads a cast that streams, notes one that failed or
  // ended.
  void follow(const PortalScreenCast::State& status, const ScreenWish& wish, std::int64_t now_ns) {
    const auto retryAt = [&](std::chrono::nanoseconds wait) {
      stop();
      attempt_.next_ns = now_ns + wait.count();
    };
    switch (status.phase) {
      case PortalScreenCast::Phase::Streaming:
        if (!cast_.running()) {
          std::string why;
          if (cast_.start(portal_.takeRemotes(), status.node, wish.framesPerSecond, &why)) {
            if (!attempt_.failure.empty() || !attempt_.ended.empty())
              log_.warn("the screen cast works again");
            attempt_.failure.clear();
            attempt_.ended.clear();
            keepRestoreToken(wish.screenIndex, status.restoreToken);
          } else {
            log_.warn("cannot read the screen cast: %s", why.c_str());
            attempt_.failure = why;
            retryAt(kRetry);
          }
        } else if (auto error = cast_.takeError()) {
          log_.warn("the screen cast stopped: %s", error->c_str());
          attempt_.ended = "the stream stopped (" + *error + ")";
          retryAt(kRetry);
        } else if (cast_.rate() != wish.framesPerSecond) {
          cast_.setRate(wish.framesPerSecond);
        }
        break;
      case PortalScreenCast::Phase::Ended:
        log_.warn("%s", status.why.c_str());
        attempt_.ended = status.why;
        retryAt(kRetry);
        break;
      case PortalScreenCast::Phase::Failed:
        if (attempt_.failure != status.why) log_.warn("screen cast: %s", status.why.c_str());
        attempt_.failure = status.why;
        attempt_.declined = status.declined;
        if (status.asked)
          retryAt(kRetryAfterAsking);
        else
          retryAt(kRetry);
        break;
      case PortalScreenCast::Phase::Idle:
      case PortalScreenCast::Phase::Asking:
        break;
    }
  }

  ScreenStatus describe(const PortalScreenCast::State& status, const ScreenWish& wish) const {
    ScreenStatus s;
    s.monitorNumber = wish.screenIndex + 1;
    const std::string which = "monitor " + std::to_string(wish.screenIndex + 1);
    const auto size = cast_.pictureSize();
    const bool streaming = status.phase == PortalScreenCast::Phase::Streaming;
    if (streaming) {
      Monitor m;
      m.name = "screen cast";
      m.width = size.width ? size.width : status.width;
      m.height = size.width ? size.height : status.height;
      m.primary = wish.screenIndex == 0;
      s.monitor = m;
    }
    if (!wish.started) {
      s.detail = "will capture " + which + " through the screen-cast portal";
    } else if (streaming && size.width) {
      s.phase = Phase::Running;
      s.detail = "capturing " + which + " (" + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + ") through the screen-cast portal at " +
                 std::to_string(cast_.rate()) + " fps";
      if (wish.showPointer && status.pointer != "embedded")
        s.detail += " (the portal does not draw the pointer)";
    } else if (streaming) {
      s.phase = Phase::Starting;
      s.detail = which + " is shared through the screen-cast portal, waiting for its first picture";
    } else if (!attempt_.failure.empty()) {
      s.phase = Phase::Failed;
      s.reason = attempt_.failure;
      s.detail =
          "cannot capture " + which + " through the screen-cast portal: " + attempt_.failure +
          (attempt_.declined ? "; choose the monitor again to be asked again" : "; trying again");
    } else if (!attempt_.ended.empty()) {
      s.phase = Phase::Waiting;
      s.reason = attempt_.ended;
      s.detail = "the screen cast of " + which + " ended: " + attempt_.ended +
                 "; asking the screen-cast portal again";
    } else {
      s.phase = Phase::Starting;
      s.detail = "asking the screen-cast portal to share " + which;
    }
    return s;
  }

  void keepRestoreToken(int screenIndex, const std::string& token) {
    // A token is good for one session: the one given now replaces it, and without a new one
    // the old is spent.
    std::string why;
    if (!tokens_.put(screenIndex, token, &why)) log_.warn("%s", why.c_str());
  }

  Clock& clock_;
  const ObjectLog& log_;
  PipeWireCapture cast_;
  PortalScreenCast portal_;
  RestoreTokens tokens_;
  Attempt attempt_;  // control thread only
};

}  // namespace

std::unique_ptr<ScreenSource> makePortalScreen(FrameHub& hub, Clock& clock, const ObjectLog& log,
                                               std::function<void()> changed) {
  return std::make_unique<PortalScreen>(hub, clock, log, std::move(changed));
}

}  // namespace engine
