#include "engine/capture/capture_source.h"

#include <cstdio>
#include <tuple>

#include "engine/core/boundary.h"
#include "engine/core/formats.h"
#include "engine/core/log.h"
#include "engine/core/pipeline.h"

namespace engine {

namespace {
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

}  // namespace

std::string CaptureStatus::text() const {
  std::string text = std::string(phaseName(screen.phase)) + ": " + screen.detail;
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
  hub_.add(preview_.sink());
  startControl("lvx-src-ctl");
}

CaptureSource::~CaptureSource() {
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
  log_.rename("capture source 'monitor " + std::to_string(status.screen.monitorNumber) + "'");
  preview_.apply(display, wanted.preview, rebind);

  status.loopbackWanted = wanted.loopback;
  status.sound = sound_.loopbackState();
  status.soundAttempts = sound_.failedAttempts();
  std::tie(status.previewWidth, status.previewHeight) = preview_.pictureSize();
  status.previewWindow = wanted.preview.window;
  status.previewMeters = wanted.preview.meters;
  publish(std::move(status));
}

Monitor CaptureSource::capturedMonitor() const {
  return status().screen.monitor.value_or(Monitor{});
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
    const Monitor m = capturedMonitor();
    VideoFormat f{m.width, m.height, kCaptureRates[index], 1};
    if (format) *format = toRecord(f, index, fourcc('B', 'G', 'R', 'x'));
    putText(name, videoFormatName(f));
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
    const Monitor m = capturedMonitor();
    const int fps = wanted().framesPerSecond;
    int i = -1;
    for (std::size_t k = 0; k < std::size(kCaptureRates); ++k)
      if (kCaptureRates[k] == fps) i = int(k);
    VideoFormat f{m.width, m.height, fps, 1};
    if (format) *format = toRecord(f, i, fourcc('B', 'G', 'R', 'x'));
    if (index) *index = i;
    putText(description, "Screen capture, " + videoFormatDescription(f) + ", BGRx");
    putText(name, videoFormatName(f));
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
    putText(name, audioFormatName(f));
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
    log_.debug("property %s = \"%s\" not taken", n.c_str(), v.c_str());
    return com::E_INVALIDARG;
  });
}

// --- IMObject ---

com::HResult CaptureSource::ObjectCounters(media::ObjectCounters* counters) {
  if (!counters) return com::E_POINTER;
  const ScreenCounters screen = screen_->counters();
  // What reached the source: a grab per frame on X11; on Wayland the pictures the compositor
  // sent, which a still screen keeps few while every frame goes out.
  counters->framesIn = screen.picturesIn;
  counters->framesOut = screen.framesOut;
  counters->framesDropped = screen.framesMissed + preview_.framesDropped();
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
