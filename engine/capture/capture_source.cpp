#include "engine/capture/capture_source.h"

#include <cstdio>

#include "engine/core/boundary.h"
#include "engine/core/formats.h"
#include "engine/core/log.h"
#include "engine/core/pipeline.h"

namespace engine {

namespace {
constexpr auto kCaptureRetry = std::chrono::seconds(1);
// A portal that is not there, or a session that ended, is asked again this often; one that
// failed after it may have shown the person its dialog, less often, so as not to pester them.
constexpr auto kPortalRetry = std::chrono::seconds(2);
constexpr auto kPortalRetryAfterAsking = std::chrono::seconds(30);
constexpr int kCaptureRates[] = {60, 50, 30, 25};

std::optional<bool> parseSwitch(const std::string& value) {
  for (const char* on : {"show", "true", "1", "yes", "on"})
    if (equalsIgnoringCase(value, on)) return true;
  for (const char* off : {"hide", "false", "0", "no", "off"})
    if (equalsIgnoringCase(value, off)) return false;
  return std::nullopt;
}

std::optional<int> parseIndex(const std::string& value) {
  if (value.empty() || value.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

void put(media::WideString* out, const std::string& text) {
  if (out) *out = toUtf16(text);
}
}  // namespace

com::HResult CaptureSource::create(const com::Guid& iid, void** out) {
  return guarded("creating a capture source", [&] {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    if (!initGStreamer()) return com::E_FAIL;
    auto* source = new CaptureSource;
    com::HResult hr = source->QueryInterface(iid, out);
    source->Release();
    return hr;
  });
}

CaptureSource::CaptureSource() : preview_([this] { return sound_.peaks(); }) {
  hub_.add(preview_.sink());
  loop_.start(
      "lvx-src-ctl", [this](Display* display, const Wanted& wanted) { reconcile(display, wanted); },
      [this] {
        preview_.stop();
        capture_.stop();
        closePortal();
        sound_.stop();
      });
}

CaptureSource::~CaptureSource() {
  loop_.stop();
}

com::HResult CaptureSource::QueryInterface(const com::Guid& iid, void** out) {
  return answerQuery<media::IMDeviceChooser, media::IMPreviewControl, media::IMFormatControl,
                     media::IMProps, media::IMObject, IFrameSource>(this, iid, out);
}

template <class Change>
com::HResult CaptureSource::want(Change&& change) {
  loop_.want(std::forward<Change>(change));
  return com::S_OK;
}

// --- the control thread ---

void CaptureSource::reconcile(Display* display, const Wanted& wanted) {
  // A bind of the same window again is a bind all the same.
  const bool rebind = wanted.binds != appliedBinds_;
  appliedBinds_ = wanted.binds;
  if (!wanted.started) {
    sound_.stop();
  } else {
    sound_.start();
    sound_.setLoopback(wanted.loopback);
    sound_.maintain();
  }
  std::vector<Monitor> monitors;
  bool fallback = false;
  int number = wanted.screenIndex;
  std::optional<Monitor> monitor;
  std::optional<PortalScreenCast::State> cast;
  if (path_ == CapturePath::Portal) {
    cast = reconcilePortal(wanted, &monitor);
  } else {
    monitors = listMonitors(display);
    fallback = wanted.screenIndex >= int(monitors.size());
    number = fallback ? 0 : wanted.screenIndex;
    if (!monitors.empty()) monitor = monitors[number];
    reconcileScreen(wanted, rebind, monitor);
  }
  preview_.apply(display, wanted.preview, rebind);

  std::string state = cast ? describePortal(wanted, *cast) : describe(wanted, monitors, fallback);
  std::lock_guard lock(reportMutex_);
  report_.state = std::move(state);
  report_.monitor = monitor;
  report_.monitorNumber = number + 1;
}

void CaptureSource::reconcileScreen(const Wanted& wanted, bool rebind,
                                    const std::optional<Monitor>& monitor) {
  if (!wanted.started) {
    capture_.stop();
    captureFailure_.clear();
  } else {
    if (capture_.running()) {
      if (auto error = capture_.takeError()) {
        // Most often the screen changed size under the grab; the next pass starts it afresh.
        log.debug("capture stopped: %s", error->c_str());
        capture_.stop();
      }
    }
    if (monitor) {
      CaptureConfig config{*monitor, wanted.framesPerSecond, wanted.showPointer,
                           wanted.highlightPointer, wanted.showClicks};
      const CaptureConfig& now = capture_.config();
      bool sameGrab = capture_.running() && now.monitor == config.monitor &&
                      now.framesPerSecond == config.framesPerSecond;
      if (sameGrab) {
        if (!(now == config))
          capture_.setPointer(config.showPointer, config.highlightPointer, config.showClicks);
      } else if (std::chrono::steady_clock::now() >= nextCaptureAttempt_ || rebind) {
        std::string why;
        if (capture_.start(config, &why)) {
          if (!captureFailure_.empty()) log.warn("capture works again");
          captureFailure_.clear();
        } else {
          if (captureFailure_.empty())
            log.warn("cannot capture %s: %s", monitor->name.c_str(), why.c_str());
          captureFailure_ = why;
          nextCaptureAttempt_ = std::chrono::steady_clock::now() + kCaptureRetry;
        }
      }
    } else {
      capture_.stop();
      captureFailure_ = "no X display";
    }
  }
}

void CaptureSource::closePortal() {
  cast_.stop();
  portal_.close();
  portalAttempt_.open = false;
}

PortalScreenCast::State CaptureSource::reconcilePortal(const Wanted& wanted,
                                                       std::optional<Monitor>* monitor) {
  PortalAttempt& attempt = portalAttempt_;
  const auto now = std::chrono::steady_clock::now();
  if (!wanted.started) {
    closePortal();
    attempt = PortalAttempt{};
    return portal_.status();
  }
  // Another monitor, or the pointer switched, is another session; a monitor the person
  // declined to share is asked for again once the choice changes.
  if (attempt.open &&
      (attempt.screenIndex != wanted.screenIndex || attempt.showPointer != wanted.showPointer))
    closePortal();
  if (attempt.screenIndex != wanted.screenIndex) attempt = PortalAttempt{};

  PortalScreenCast::State status = portal_.status();
  switch (status.phase) {
    case PortalScreenCast::Phase::Streaming:
      if (!cast_.running()) {
        std::string why;
        if (cast_.start(portal_.takeRemotes(), status.node, wanted.framesPerSecond, &why)) {
          if (!attempt.failure.empty() || !attempt.ended.empty())
            log.warn("the screen cast works again");
          attempt.failure.clear();
          attempt.ended.clear();
          keepRestoreToken(wanted.screenIndex, status.restoreToken);
        } else {
          log.warn("cannot read the screen cast: %s", why.c_str());
          attempt.failure = why;
          closePortal();
          attempt.nextAttempt = now + kPortalRetry;
        }
      } else if (auto error = cast_.takeError()) {
        log.warn("the screen cast stopped: %s", error->c_str());
        attempt.ended = "the stream stopped (" + *error + ")";
        closePortal();
        attempt.nextAttempt = now + kPortalRetry;
      } else if (cast_.rate() != wanted.framesPerSecond) {
        cast_.setRate(wanted.framesPerSecond);
      }
      break;
    case PortalScreenCast::Phase::Ended:
      log.warn("%s", status.why.c_str());
      attempt.ended = status.why;
      closePortal();
      attempt.nextAttempt = now + kPortalRetry;
      break;
    case PortalScreenCast::Phase::Failed:
      if (attempt.failure != status.why) log.warn("screen cast: %s", status.why.c_str());
      attempt.failure = status.why;
      attempt.declined = status.declined;
      closePortal();
      attempt.nextAttempt = now + (status.asked ? kPortalRetryAfterAsking : kPortalRetry);
      break;
    case PortalScreenCast::Phase::Idle:
    case PortalScreenCast::Phase::Asking:
      break;
  }
  if (!attempt.open && !attempt.declined && now >= attempt.nextAttempt) {
    attempt.open = true;
    attempt.screenIndex = wanted.screenIndex;
    attempt.showPointer = wanted.showPointer;
    portal_.open({tokens_.get(wanted.screenIndex), wanted.showPointer});
  }
  status = portal_.status();
  if (status.phase == PortalScreenCast::Phase::Streaming) {
    auto size = cast_.pictureSize();
    Monitor m;
    m.name = "screen cast";
    m.width = size.width ? size.width : status.width;
    m.height = size.width ? size.height : status.height;
    m.primary = wanted.screenIndex == 0;
    *monitor = m;
  }
  return status;
}

void CaptureSource::keepRestoreToken(int screenIndex, const std::string& token) {
  // A token is good for one session: the one given now replaces it, and without a new one the
  // old is spent.
  std::string why;
  if (!tokens_.put(screenIndex, token, &why)) log.warn("%s", why.c_str());
}

std::string CaptureSource::describe(const Wanted& wanted, const std::vector<Monitor>& monitors,
                                    bool fallback) const {
  std::string text;
  if (monitors.empty()) return "failed: no X display to capture";
  int number = fallback ? 0 : wanted.screenIndex;
  const Monitor& m = monitors[number];
  std::string which = "monitor " + std::to_string(number + 1) + " (" + geometryText(m) + ")";
  if (!wanted.started) {
    text = "idle: will capture " + which;
  } else if (!captureFailure_.empty()) {
    text = "failed: cannot capture " + which + ": " + captureFailure_;
  } else {
    text = "running: capturing " + which + " at " + std::to_string(wanted.framesPerSecond) + " fps";
  }
  if (fallback)
    text += "; monitor " + std::to_string(wanted.screenIndex + 1) +
            " is missing, falling back to the primary monitor";
  return text + describeSoundAndPreview(wanted);
}

std::string CaptureSource::describePortal(const Wanted& wanted,
                                          const PortalScreenCast::State& status) const {
  const PortalAttempt& attempt = portalAttempt_;
  const std::string which = "monitor " + std::to_string(wanted.screenIndex + 1);
  const auto size = cast_.pictureSize();
  std::string text;
  if (!wanted.started) {
    text = "idle: will capture " + which + " through the screen-cast portal";
  } else if (status.phase == PortalScreenCast::Phase::Streaming && size.width) {
    text = "running: capturing " + which + " (" + std::to_string(size.width) + "x" +
           std::to_string(size.height) + ") through the screen-cast portal at " +
           std::to_string(cast_.rate()) + " fps";
    if (wanted.showPointer && status.pointer != "embedded")
      text += " (the portal does not draw the pointer)";
  } else if (status.phase == PortalScreenCast::Phase::Streaming) {
    text = "starting: " + which +
           " is shared through the screen-cast portal, waiting for its "
           "first picture";
  } else if (!attempt.failure.empty()) {
    text = "failed: cannot capture " + which +
           " through the screen-cast portal: " + attempt.failure +
           (attempt.declined ? "; choose the monitor again to be asked again" : "; trying again");
  } else if (!attempt.ended.empty()) {
    text = "waiting: the screen cast of " + which + " ended: " + attempt.ended +
           "; asking the screen-cast portal again";
  } else {
    text = "starting: asking the screen-cast portal to share " + which;
  }
  return text + describeSoundAndPreview(wanted);
}

std::string CaptureSource::describeSoundAndPreview(const Wanted& wanted) const {
  std::string text;
  if (wanted.started) {
    switch (sound_.loopbackState()) {
      case SoundFeed::Loopback::Off:
        text += "; sound: silence (no external audio)";
        break;
      case SoundFeed::Loopback::Running:
        text += "; sound: loopback of the default output";
        break;
      case SoundFeed::Loopback::Unreachable:
        text += wanted.loopback ? "; sound: silence (sound server unreachable, " +
                                      std::to_string(sound_.failedAttempts()) + " attempts so far)"
                                : "; sound: silence (no external audio)";
        break;
    }
  }
  auto [w, h] = preview_.pictureSize();
  char preview[96];
  if (w)
    std::snprintf(preview, sizeof preview, "; preview: %dx%d in window 0x%lx%s", w, h,
                  wanted.preview.window, wanted.preview.meters ? " with meters" : "");
  else
    std::snprintf(preview, sizeof preview, "; preview: off");
  return text + preview;
}

// --- IMDeviceChooser ---

com::HResult CaptureSource::CountDevices(std::int32_t, const char16_t* type, std::int32_t* count) {
  return guarded("CountDevices", [&] {
    if (!count) return com::E_POINTER;
    std::string t = toUtf8(type);
    *count = equalsIgnoringCase(t, "video") ? 1 : equalsIgnoringCase(t, "ext_audio") ? 2 : 0;
    return com::S_OK;
  });
}

com::HResult CaptureSource::DeviceAt(std::int32_t, const char16_t* type, std::int32_t index,
                                     media::WideString* name, media::WideString* description,
                                     std::int32_t* busy) {
  return guarded("DeviceAt", [&] {
    std::string t = toUtf8(type);
    if (equalsIgnoringCase(t, "video") && index == 0) {
      put(name, kScreenDevice);
      put(description, "One monitor of the X display, chosen by device::capture.screen_index");
    } else if (equalsIgnoringCase(t, "ext_audio") && (index == 0 || index == 1)) {
      put(name, index == 0 ? kNoAudioDevice : kLoopbackDevice);
      put(description, index == 0 ? "Silence" : "What the default sound output plays");
    } else {
      return com::E_INVALIDARG;
    }
    if (busy) *busy = 0;
    return com::S_OK;
  });
}

com::HResult CaptureSource::ChooseDevice(const char16_t* type, const char16_t* name, std::int32_t) {
  return guarded("ChooseDevice", [&] {
    std::string t = toUtf8(type), n = toUtf8(name);
    if (equalsIgnoringCase(t, "video"))
      return equalsIgnoringCase(n, kScreenDevice) ? com::S_OK : com::E_INVALIDARG;
    if (equalsIgnoringCase(t, "ext_audio")) {
      if (equalsIgnoringCase(n, kLoopbackDevice)) return want([](Wanted& w) { w.loopback = true; });
      if (equalsIgnoringCase(n, kNoAudioDevice)) return want([](Wanted& w) { w.loopback = false; });
    }
    log.debug("capture source: no device \"%s\" of type \"%s\"", n.c_str(), t.c_str());
    return com::E_INVALIDARG;
  });
}

// --- IMPreviewControl ---

com::HResult CaptureSource::EnablePreview(std::int32_t, std::int32_t meters, std::int32_t show) {
  return guarded("EnablePreview", [&] {
    return want([&](Wanted& w) {
      w.preview.show = show != 0;
      w.preview.meters = meters == 1;
    });
  });
}

com::HResult CaptureSource::BindPreviewWindow(std::int32_t, media::NativeWindow window) {
  return guarded("BindPreviewWindow", [&] {
    return want([&](Wanted& w) {
      w.preview.window = window;
      ++w.binds;
    });
  });
}

// --- IMFormatControl: the capture's own format, the monitor's size at one of four rates ---

com::HResult CaptureSource::CountVideoFormats(std::int32_t, std::int32_t* count) {
  if (!count) return com::E_POINTER;
  *count = std::int32_t(std::size(kCaptureRates));
  return com::S_OK;
}

com::HResult CaptureSource::VideoFormatAt(std::int32_t, std::int32_t index,
                                          media::VideoFormatRecord* format,
                                          media::WideString* name) {
  return guarded("VideoFormatAt", [&] {
    if (index < 0 || index >= std::int32_t(std::size(kCaptureRates))) return com::E_INVALIDARG;
    Monitor m;
    {
      std::lock_guard lock(reportMutex_);
      if (report_.monitor) m = *report_.monitor;
    }
    VideoFormat f{m.width, m.height, kCaptureRates[index], 1};
    if (format) *format = toRecord(f, index, fourcc('B', 'G', 'R', 'x'));
    put(name, videoFormatName(f));
    return com::S_OK;
  });
}

com::HResult CaptureSource::SetVideoFormat(std::int32_t, const media::VideoFormatRecord* format) {
  return guarded("SetVideoFormat", [&] {
    if (!format) return com::E_POINTER;
    if (format->rateNumerator <= 0 || format->rateDenominator <= 0) return com::E_INVALIDARG;
    int fps = int(double(format->rateNumerator) / format->rateDenominator + 0.5);
    if (fps < 1 || fps > 120) return com::E_INVALIDARG;
    return want([fps](Wanted& w) { w.framesPerSecond = fps; });
  });
}

com::HResult CaptureSource::GetVideoFormat(std::int32_t, media::VideoFormatRecord* format,
                                           std::int32_t* index, media::WideString* description,
                                           media::WideString* name) {
  return guarded("GetVideoFormat", [&] {
    Monitor m;
    {
      std::lock_guard lock(reportMutex_);
      if (report_.monitor) m = *report_.monitor;
    }
    const int fps = loop_.wanted().framesPerSecond;
    int i = -1;
    for (std::size_t k = 0; k < std::size(kCaptureRates); ++k)
      if (kCaptureRates[k] == fps) i = int(k);
    VideoFormat f{m.width, m.height, fps, 1};
    if (format) *format = toRecord(f, i, fourcc('B', 'G', 'R', 'x'));
    if (index) *index = i;
    put(description, "Screen capture, " + videoFormatDescription(f) + ", BGRx");
    put(name, videoFormatName(f));
    return com::S_OK;
  });
}

com::HResult CaptureSource::CountAudioFormats(std::int32_t, std::int32_t* count) {
  if (!count) return com::E_POINTER;
  *count = 1;
  return com::S_OK;
}

com::HResult CaptureSource::AudioFormatAt(std::int32_t, std::int32_t index,
                                          media::AudioFormatRecord* format,
                                          media::WideString* name) {
  return guarded("AudioFormatAt", [&] {
    if (index != 0) return com::E_INVALIDARG;
    AudioFormat f{32, SoundFeed::kChannels, SoundFeed::kSampleRate_hz, true};
    if (format) *format = toRecord(f);
    put(name, audioFormatName(f));
    return com::S_OK;
  });
}

com::HResult CaptureSource::SetAudioFormat(std::int32_t, const media::AudioFormatRecord* format) {
  return guarded("SetAudioFormat", [&] {
    if (!format) return com::E_POINTER;
    auto f = fromRecord(*format);
    AudioFormat only{32, SoundFeed::kChannels, SoundFeed::kSampleRate_hz, true};
    return f && *f == only ? com::S_OK : com::E_INVALIDARG;
  });
}

// --- IMProps ---

com::HResult CaptureSource::SetProperty(const char16_t* name, const char16_t* value) {
  return guarded("SetProperty", [&] {
    std::string n = toUtf8(name), v = toUtf8(value);
    if (equalsIgnoringCase(n, "device::capture.screen_index")) {
      auto index = parseIndex(v);
      if (!index) return com::E_INVALIDARG;
      return want([&](Wanted& w) { w.screenIndex = *index; });
    }
    auto on = parseSwitch(v);
    if (equalsIgnoringCase(n, "device::capture.show_mouse") && on)
      return want([&](Wanted& w) { w.showPointer = *on; });
    if (equalsIgnoringCase(n, "device::capture.highlight_mouse") && on)
      return want([&](Wanted& w) { w.highlightPointer = *on; });
    if (equalsIgnoringCase(n, "device::capture.show_clicks") && on)
      return want([&](Wanted& w) { w.showClicks = *on; });
    log.debug("capture source: property %s = \"%s\" not taken", n.c_str(), v.c_str());
    return com::E_INVALIDARG;
  });
}

// --- IMObject ---

com::HResult CaptureSource::ObjectState(media::WideString* state) {
  return guarded("ObjectState", [&] {
    if (!state) return com::E_POINTER;
    std::lock_guard lock(reportMutex_);
    *state = toUtf16(report_.state);
    return com::S_OK;
  });
}

com::HResult CaptureSource::ObjectCounters(media::ObjectCounters* counters) {
  if (!counters) return com::E_POINTER;
  const bool portal = path_ == CapturePath::Portal;
  const std::int64_t captured = portal ? cast_.framesCaptured() : capture_.framesCaptured();
  // What reached the source: a grab per frame on X11; on Wayland the pictures the compositor
  // sent, which a still screen keeps few while every frame goes out.
  counters->framesIn = portal ? cast_.picturesReceived() : captured;
  counters->framesOut = captured;
  counters->framesDropped =
      (portal ? cast_.framesMissed() : capture_.framesMissed()) + preview_.framesDropped();
  counters->receiversConnected = 0;
  return com::S_OK;
}

com::HResult CaptureSource::StartObject(com::IUnknown*) {
  return guarded("StartObject", [&] { return want([](Wanted& w) { w.started = true; }); });
}

com::HResult CaptureSource::CloseObject() {
  return guarded("CloseObject", [&] { return want([](Wanted& w) { w.started = false; }); });
}

}  // namespace engine
