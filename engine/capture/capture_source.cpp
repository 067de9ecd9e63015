/*
 * Holds a screen-and-sound capture source as a wanted state that a control thread applies. Each
 * interface call only edits the wanted state through want, and reconcile then turns it into
 * actions on the sound feed, the screen (a portal or an X11 backend, chosen once in the
 * constructor) and the preview. Each pass ends by publishing a CaptureStatus, which text renders
 * and capturedMonitor reads. The constructor adds the preview's sink to the hub before it starts
 * the control thread. The destructor stops that thread, and finish stops the preview, the screen
 * and the sound in that order.
 */
#include "engine/capture/capture_source.h"

#include <cstdio>
#include <tuple>

#include "engine/core/boundary.h"
#include "engine/core/formats.h"
#include "engine/core/log.h"
#include "engine/core/pipeline.h"

namespace engine {

namespace {
// Offered in this order by formats, each as a whole-number rate over 1.
constexpr int kCaptureRates[] = {60, 50, 30, 25};

// Words are matched ignoring case; anything else gives nullopt, so SetProperty rejects the value
// rather than guessing.
std::optional<bool> parseSwitch(const std::string& value) {
  for (const char* on : {"show", "true", "1", "yes", "on"})
    if (equalsIgnoringCase(value, on)) return true;
  for (const char* off : {"hide", "false", "0", "no", "off"})
    if (equalsIgnoringCase(value, off)) return false;
  return std::nullopt;
}

// Accepts one to six decimal digits and nothing else, so the largest index is 999999 and it fits
// an int: "3" gives 3, while "", "-1" and "1.0" give nullopt.
std::optional<int> parseIndex(const std::string& value) {
  if (value.empty() || value.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string CaptureStatus::text() const {
  std::string text = std::string(phaseName(screen.phase)) + ": " + screen.detail;
  // Sound is reported only while started; Unreachable without a wanted loopback reads the same as
  // Off.
  if (started) {
    switch (sound) {
      case SoundFeed::Loopback::Off:
        text += "; sound: silence (no external audio)";
        break;
      case SoundFeed::Loopback::Running:
        text += "; sound: loopback of the default output";
        break;
      case SoundFeed::Loopback::Unreachable:
        text += loopbackWanted ? "; sound: silence (sound server unreachable, " +
                                     std::to_string(soundAttempts) + " attempts so far)"
                               : "; sound: silence (no external audio)";
        break;
    }
  }
  // snprintf truncates to 95 characters if the window id and sizes make the text longer; a zero
  // preview width is read as no preview.
  char preview[96];
  if (previewWidth)
    std::snprintf(preview, sizeof preview, "; preview: %dx%d in window 0x%lx%s", previewWidth,
                  previewHeight, previewWindow, previewMeters ? " with meters" : "");
  else
    std::snprintf(preview, sizeof preview, "; preview: off");
  return text + preview;
}

CaptureSource::CaptureSource(Clock& clock)
    : EngineObject(CaptureWanted{}, clock, "capture source"),
      preview_([this] { return sound_.peaks(); }, log_) {
  screen_ = capturePathFromEnvironment() == CapturePath::Portal
                ? makePortalScreen(hub_, clock_, log_, [this] { want([](Wanted&) {}); })
                : makeX11Screen(hub_, clock_, log_);
  // Added before the control thread starts, so the hub knows the preview's sink before any
  // reconcile pass.
  hub_.add(preview_.sink());
  startControl("lvx-src-ctl");
}

CaptureSource::~CaptureSource() {
  // Stops the control thread while the screen, sound and preview members still exist.
  stopControl();
}

// --- the control thread ---

void CaptureSource::finish() {
  preview_.stop();
  screen_->stop();
  sound_.stop();
}

void CaptureSource::reconcile(Display* display, const Wanted& wanted) {
  // A bind of the same window again is a bind all the same.
  const bool rebind = wanted.binds != appliedBinds_;
  // Stored every pass, so rebind is true only on the first pass after BindPreviewWindow raised the
  // count, even if the window is the same one.
  appliedBinds_ = wanted.binds;
  if (!wanted.started) {
    sound_.stop();
  } else {
    sound_.start();
    sound_.setLoopback(wanted.loopback);
    sound_.maintain();
  }
  ScreenWish wish;
  wish.started = wanted.started;
  wish.screenIndex = wanted.screenIndex;
  wish.framesPerSecond = wanted.framesPerSecond;
  wish.showPointer = wanted.showPointer;
  wish.highlightPointer = wanted.highlightPointer;
  wish.showClicks = wanted.showClicks;
  wish.rebind = rebind;
  CaptureStatus status;
  status.started = wanted.started;
  status.screen = screen_->reconcile(display, wish);
  // A monitor number of 0 leaves the plain name, otherwise the log names the monitor, as in
  // "capture source 'monitor 2'".
  log_.rename(status.screen.monitorNumber ? "capture source 'monitor " +
                                               std::to_string(status.screen.monitorNumber) + "'"
                                         : "capture source");
  // Applied after the screen, with the same rebind flag.
  preview_.apply(display, wanted.preview, rebind);

  status.loopbackWanted = wanted.loopback;
  status.sound = sound_.loopbackState();
  status.soundAttempts = sound_.failedAttempts();
  // A zero width here is what text shows as "preview: off".
  std::tie(status.previewWidth, status.previewHeight) = preview_.pictureSize();
  status.previewWindow = wanted.preview.window;
  status.previewMeters = wanted.preview.meters;
  publish(std::move(status));
}

Monitor CaptureSource::capturedMonitor() const {
  // Before any monitor is known, this is a default Monitor, and formats offers its size.
  return status().screen.monitor.value_or(Monitor{});
}

// --- IMDeviceChooser ---

com::HResult CaptureSource::CountDevices(std::int32_t, const char16_t* type, std::int32_t* count) {
  return guarded("CountDevices", [&] {
    // Types match ignoring case: "video" has one device, "ext_audio" two (silence and loopback),
    // and any other type has none.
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
    // Only index 0 exists for video and indexes 0 and 1 for ext_audio; anything else is
    // E_INVALIDARG and busy is left untouched.
    if (equalsIgnoringCase(t, "video") && index == 0) {
      putText(name, kScreenDevice);
      putText(description, "One monitor of the X display, chosen by device::capture.screen_index");
    } else if (equalsIgnoringCase(t, "ext_audio") && (index == 0 || index == 1)) {
      putText(name, index == 0 ? kNoAudioDevice : kLoopbackDevice);
      putText(description, index == 0 ? "Silence" : "What the default sound output plays");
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
    // The screen is the only video device, so naming it succeeds without changing the wanted
    // state.
    if (equalsIgnoringCase(t, "video"))
      return equalsIgnoringCase(n, kScreenDevice) ? com::S_OK : com::E_INVALIDARG;
    if (equalsIgnoringCase(t, "ext_audio")) {
      if (equalsIgnoringCase(n, kLoopbackDevice)) return want([](Wanted& w) { w.loopback = true; });
      if (equalsIgnoringCase(n, kNoAudioDevice)) return want([](Wanted& w) { w.loopback = false; });
    }
    log_.debug("no device \"%s\" of type \"%s\"", n.c_str(), t.c_str());
    return com::E_INVALIDARG;
  });
}

// --- IMPreviewControl ---

com::HResult CaptureSource::EnablePreview(std::int32_t, std::int32_t meters, std::int32_t show) {
  return guarded("EnablePreview", [&] {
    return want([&](Wanted& w) {
      w.preview.show = show != 0;
      // Only exactly 1 turns meters on; other nonzero values show the preview without meters.
      w.preview.meters = meters == 1;
    });
  });
}

com::HResult CaptureSource::BindPreviewWindow(std::int32_t, media::NativeWindow window) {
  return guarded("BindPreviewWindow", [&] {
    return want([&](Wanted& w) {
      w.preview.window = window;
      // Counted rather than compared, so binding the same window again still makes reconcile
      // rebind.
      ++w.binds;
    });
  });
}

// --- formats: the monitor's size at one of four rates, and one sound format ---

CaptureSource::Formats CaptureSource::formats() const {
  const Monitor m = capturedMonitor();
  Formats offered;
  for (int rate : kCaptureRates) offered.video.push_back({m.width, m.height, rate, 1});
  offered.audio.push_back({32, SoundFeed::kChannels, SoundFeed::kSampleRate_hz, true});
  offered.fourcc = fourcc('B', 'G', 'R', 'x');
  // The current rate is the wanted one, which can be any of 1 to 120 from chooseVideo, not only a
  // rate in the offered list.
  offered.current = {m.width, m.height, wanted().framesPerSecond, 1};
  offered.before = "Screen capture, ";
  offered.after = ", BGRx";
  return offered;
}

com::HResult CaptureSource::chooseVideo(const media::VideoFormatRecord& format) {
  if (format.rateNumerator <= 0 || format.rateDenominator <= 0) return com::E_INVALIDARG;
  // Rounded to the nearest whole rate: 30000/1001 gives 29.97 + 0.5 = 30.47, so 30, and 60000/1001
  // gives 60.
  const int fps = int(double(format.rateNumerator) / format.rateDenominator + 0.5);
  if (fps < 1 || fps > 120) return com::E_INVALIDARG;
  return want([fps](Wanted& w) { w.framesPerSecond = fps; });
}

com::HResult CaptureSource::chooseAudio(const media::AudioFormatRecord& format) {
  auto f = fromRecord(format);
  // Accepts only the single offered sound format and changes nothing, since there is no other to
  // pick.
  return f && *f == formats().audio.front() ? com::S_OK : com::E_INVALIDARG;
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
    // Parsed once for all the switch properties; a value that is no switch word rejects even a
    // known name.
    auto on = parseSwitch(v);
    if (equalsIgnoringCase(n, "device::capture.show_mouse") && on)
      return want([&](Wanted& w) { w.showPointer = *on; });
    if (equalsIgnoringCase(n, "device::capture.highlight_mouse") && on)
      return want([&](Wanted& w) { w.highlightPointer = *on; });
    if (equalsIgnoringCase(n, "device::capture.show_clicks") && on)
      return want([&](Wanted& w) { w.showClicks = *on; });
    log_.debug("property %s = \"%s\" not taken", n.c_str(), v.c_str());
    return com::E_INVALIDARG;
  });
}

// --- IMObject ---

com::HResult CaptureSource::ObjectCounters(media::ObjectCounters* counters) {
  // Unlike the other interface calls, this one runs outside guarded.
  if (!counters) return com::E_POINTER;
  const ScreenCounters screen = screen_->counters();
  // What reached the source: a grab per frame on X11; on Wayland the pictures the compositor
  // sent, which a still screen keeps few while every frame goes out.
  counters->framesIn = screen.picturesIn;
  counters->framesOut = screen.framesOut;
  // Frames the screen missed and frames the preview dropped are counted together.
  counters->framesDropped = screen.framesMissed + preview_.framesDropped();
  counters->receiversConnected = 0;
  return com::S_OK;
}

com::HResult CaptureSource::StartObject(com::IUnknown*) {
  // Only records the wish; the control thread starts sound and screen on its next reconcile pass.
  return guarded("StartObject", [&] { return want([](Wanted& w) { w.started = true; }); });
}

com::HResult CaptureSource::CloseObject() {
  return guarded("CloseObject", [&] { return want([](Wanted& w) { w.started = false; }); });
}

}  // namespace engine
