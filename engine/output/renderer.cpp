/*
 * Runs a renderer as an EngineObject. Its COM-style entry points (device chooser, properties,
 * formats, start and close) record what is wanted through want(). The "lvx-rnd-ctl" control thread
 * turns that into an Output in reconcile() and publishes a RendererStatus each pass. Device 0 is
 * the NDI sender, and devices 1..N are monitors in listing order. Display outputs are claimed in a
 * process-wide multiset, so DeviceAt can report them busy. The source's frames go straight to the
 * output's input sink, attached by StartObject and detached by CloseObject or destruction.
 */
#include "engine/output/renderer.h"

#include <set>

#include "engine/core/boundary.h"
#include "engine/core/log.h"
#include "engine/core/pipeline.h"
#include "engine/core/x11.h"

namespace engine {

namespace {
std::string displayDeviceName(int number, const Monitor& m) {
  return "Display " + std::to_string(number) + " (" + geometryText(m) + ")";
}

// Display outputs in use by a started renderer, by monitor number: the "busy" of DeviceAt.
struct Claims {
  std::mutex mutex;
  // A multiset, so two renderers on one display each hold a claim; the display stays busy until
  // both release.
  std::multiset<int> displays;  // guarded by mutex
};
Claims& claims() {
  static Claims c;
  return c;
}
void claim(int display) {
  std::lock_guard lock(claims().mutex);
  claims().displays.insert(display);
}
void unclaim(int display) {
  std::lock_guard lock(claims().mutex);
  // erase(it) removes one claim, not every claim on that display.
  if (auto it = claims().displays.find(display); it != claims().displays.end())
    claims().displays.erase(it);
}
bool claimed(int display) {
  std::lock_guard lock(claims().mutex);
  return claims().displays.count(display) > 0;
}

std::string logName(int display) {
  // Display 0 means the NDI device.
  return display ? "renderer 'Display " + std::to_string(display) + "'"
                 : std::string("renderer '") + Renderer::kNdiDevice + "'";
}
}  // namespace

std::string RendererStatus::text() const {
  std::string text = phaseName(phase);
  switch (phase) {
    case Phase::Idle:
      return text + ": not started";
    case Phase::Failed:
      return text + ": " + reason;
    case Phase::Running:
      return text + ": " + device + "; " + videoFormatName(video) + ", " + audioFormatName(audio) +
             "; rate control " + (rateControl ? "on" : "off") + "; converted " +
             std::to_string(counters.framesConverted) + ", delivered " +
             std::to_string(counters.framesDelivered) + ", repeated " +
             std::to_string(counters.framesRepeated) + ", dropped " +
             std::to_string(counters.framesDropped);
    case Phase::Starting:
    case Phase::Waiting:
      break;
  }
  return text;
}

Renderer::Wanted Renderer::initialWanted() {
  Wanted wanted;
  wanted.ndiName = kDefaultNdiName;
  wanted.video = rendererVideoFormats()[kDefaultVideoFormatIndex];
  wanted.audio = rendererAudioFormats()[kDefaultAudioFormatIndex];
  return wanted;
}

Renderer::Renderer(Clock& clock) : EngineObject(initialWanted(), clock, logName(0)) {
  startControl("lvx-rnd-ctl");
}

Renderer::~Renderer() {
  // The input is detached before the control thread stops, so the source stops pushing frames
  // first.
  detachInput();
  stopControl();
}

void Renderer::detachInput() {
  if (input_) input_->removeSink(output_.inputSink().get());
  input_.reset();
}

// --- the control thread ---

void Renderer::finish() {
  stopOutput();
}

void Renderer::stopOutput() {
  output_.stop();
  // exchange() zeroes claimedDisplay_, so a second stopOutput() releases nothing.
  if (claimedDisplay_) unclaim(std::exchange(claimedDisplay_, 0));
}

void Renderer::reconcile(Display* display, const Wanted& wanted) {
  log_.rename(logName(wanted.display));
  OutputSettings settings;
  settings.ndi = wanted.display == 0;
  settings.displayNumber = wanted.display;
  settings.ndiName = wanted.ndiName;
  settings.video = wanted.video;
  settings.audio = wanted.audio;
  settings.rateControl = wanted.rateControl;
  bool deviceMissing = false;
  if (!settings.ndi) {
    std::vector<Monitor> monitors = listMonitors(display);
    // Display numbers start at 1: with two monitors, display 3 is missing, and display 2 uses
    // monitors[1].
    deviceMissing = wanted.display > int(monitors.size());
    if (!deviceMissing) settings.monitor = monitors[wanted.display - 1];
  }

  RendererStatus status;
  status.video = wanted.video;
  status.audio = wanted.audio;
  status.rateControl = wanted.rateControl;
  // Not started, or the monitor is gone: the output stops and the retry state is reset. Only a
  // wanted start on a missing display reports Failed.
  if (!wanted.started || deviceMissing) {
    stopOutput();
    start_.reset();
    if (wanted.started) {
      status.phase = Phase::Failed;
      status.reason = "display " + std::to_string(wanted.display) + " is not connected";
    }
    publish(std::move(status));
    return;
  }

  // A pipeline error stops the output, so the check below sees it not running and builds it
  // afresh.
  if (output_.running()) {
    if (auto error = output_.takeError()) {
      log_.warn("the output stopped (%s); starting it again", error->c_str());
      stopOutput();
    }
  }
  const OutputSettings& now = output_.settings();
  // The same device (kind, number and monitor geometry) takes changes in place; any other
  // difference, such as a monitor's new mode, restarts the output.
  const bool sameDevice = output_.running() && now.ndi == settings.ndi &&
                          now.displayNumber == settings.displayNumber &&
                          now.monitor == settings.monitor;
  if (sameDevice) {
    output_.setFormats(settings.video, settings.audio);
    output_.setRateControl(settings.rateControl);
    output_.setNdiName(settings.ndiName);
  } else {
    // A failed start is tried again after a while, or at once when something else is wanted.
    if (!(settings == attempted_)) start_.hurry();
    if (start_.due(clock_.now_ns())) {
      stopOutput();
      // Recorded before the try, so the next pass with the same settings waits for start_ rather
      // than hurrying.
      attempted_ = settings;
      std::string why;
      if (output_.start(settings, &why)) {
        start_.worked(log_);
        // The display is claimed only after a successful start; stopOutput() releases it.
        if (!settings.ndi) claim(claimedDisplay_ = settings.displayNumber);
      } else {
        start_.failed(log_, clock_.now_ns(), why);
      }
    }
  }

  status.failures = start_.failures();
  if (start_.failing()) {
    status.phase = Phase::Failed;
    status.reason = start_.failure();
  } else if (output_.running()) {
    status.phase = Phase::Running;
    status.device = output_.deviceState();
    status.counters = output_.counters();
  } else {
    status.phase = Phase::Starting;
  }
  publish(std::move(status));
}

// --- IMDeviceChooser ---

com::HResult Renderer::CountDevices(std::int32_t, const char16_t* type, std::int32_t* count) {
  return guarded("CountDevices", [&] {
    if (!count) return com::E_POINTER;
    *count = equalsIgnoringCase(toUtf8(type), "renderer")
                 ? std::int32_t(1 + currentMonitors().size())
                 : 0;
    return com::S_OK;
  });
}

com::HResult Renderer::DeviceAt(std::int32_t, const char16_t* type, std::int32_t index,
                                media::WideString* name, media::WideString* description,
                                std::int32_t* busy) {
  return guarded("DeviceAt", [&] {
    if (!equalsIgnoringCase(toUtf8(type), "renderer") || index < 0) return com::E_INVALIDARG;
    if (index == 0) {
      putText(name, kNdiDevice);
      putText(description, "Publishes picture and sound on the network as an NDI source");
      // The NDI device is never reported busy.
      if (busy) *busy = 0;
      return com::S_OK;
    }
    std::vector<Monitor> monitors = currentMonitors();
    // Valid display indexes run 1..size; index - 1 picks the monitor.
    if (index > std::int32_t(monitors.size())) return com::E_INVALIDARG;
    const Monitor& m = monitors[index - 1];
    putText(name, displayDeviceName(index, m));
    putText(description, "Full-screen output on monitor " + m.name);
    if (busy) *busy = claimed(index) ? 1 : 0;
    return com::S_OK;
  });
}

com::HResult Renderer::ChooseDevice(const char16_t* type, const char16_t* name, std::int32_t) {
  return guarded("ChooseDevice", [&] {
    std::string t = toUtf8(type), n = toUtf8(name);
    if (equalsIgnoringCase(t, "renderer::line-out")) {
      if (n.empty()) return com::E_INVALIDARG;
      return want([&](Wanted& w) { w.ndiName = n; });
    }
    if (!equalsIgnoringCase(t, "renderer")) return com::E_INVALIDARG;
    if (equalsIgnoringCase(n, kNdiDevice)) return want([](Wanted& w) { w.display = 0; });
    // A display output is matched by its full name, or by "Display N" alone, so a name saved
    // before the monitor changed its mode still finds it.
    std::vector<Monitor> monitors = currentMonitors();
    for (int i = 0; i < int(monitors.size()); ++i) {
      std::string full = displayDeviceName(i + 1, monitors[i]);
      std::string shortName = "Display " + std::to_string(i + 1);
      if (equalsIgnoringCase(n, full) || equalsIgnoringCase(n, shortName) ||
          equalsIgnoringCase(n.substr(0, shortName.size() + 2), shortName + " (")) {
        return want([i](Wanted& w) { w.display = i + 1; });
      }
    }
    log_.debug("no device \"%s\"", n.c_str());
    return com::E_INVALIDARG;
  });
}

// --- formats: the fixed lists of formats.h ---

Renderer::Formats Renderer::formats() const {
  const Wanted w = wanted();
  const bool ndi = w.display == 0;
  Formats offered;
  offered.video.assign(rendererVideoFormats().begin(), rendererVideoFormats().end());
  offered.audio.assign(rendererAudioFormats().begin(), rendererAudioFormats().end());
  // Y42B matches what the NDI handoff accepts (sendVideo refuses any other format); a display
  // takes BGRx.
  offered.fourcc = ndi ? fourcc('Y', '4', '2', 'B') : fourcc('B', 'G', 'R', 'x');
  offered.current = w.video;
  offered.after = ndi ? ", 4:2:2 8-bit" : ", BGRx";
  return offered;
}

com::HResult Renderer::chooseVideo(const media::VideoFormatRecord& format) {
  auto f = fromRecord(format);
  if (!f) return com::E_INVALIDARG;
  return want([&](Wanted& w) { w.video = *f; });
}

com::HResult Renderer::chooseAudio(const media::AudioFormatRecord& format) {
  auto f = fromRecord(format);
  if (!f) return com::E_INVALIDARG;
  return want([&](Wanted& w) { w.audio = *f; });
}

// --- IMProps ---

com::HResult Renderer::SetProperty(const char16_t* name, const char16_t* value) {
  return guarded("SetProperty", [&] {
    std::string n = toUtf8(name), v = toUtf8(value);
    if (equalsIgnoringCase(n, "rate-control")) {
      bool on = equalsIgnoringCase(v, "true") || v == "1";
      // Only true, false, 1 or 0 are taken (the words in any case); anything else is refused and
      // changes nothing.
      if (!on && !equalsIgnoringCase(v, "false") && v != "0") return com::E_INVALIDARG;
      return want([on](Wanted& w) { w.rateControl = on; });
    }
    // Same as ChooseDevice with type "renderer::line-out", which sets the NDI name and refuses an
    // empty one.
    if (equalsIgnoringCase(n, "renderer::line-out")) return ChooseDevice(name, value, 0);
    log_.debug("property %s = \"%s\" not taken", n.c_str(), v.c_str());
    return com::E_INVALIDARG;
  });
}

// --- IMObject ---

com::HResult Renderer::ObjectCounters(media::ObjectCounters* counters) {
  if (!counters) return com::E_POINTER;
  OutputCounters c = output_.counters();
  counters->framesIn = c.framesIn;
  // framesOut reports frames the device took, not frames converted.
  counters->framesOut = c.framesDelivered;
  counters->framesDropped = c.framesDropped;
  counters->receiversConnected = c.receivers;
  return com::S_OK;
}

com::HResult Renderer::StartObject(com::IUnknown* input) {
  return guarded("StartObject", [&] {
    if (!input) return com::E_POINTER;
    com::Ref<IFrameSource> source;
    input->QueryInterface(IFrameSource::iid, reinterpret_cast<void**>(source.put()));
    if (!source) return com::E_NOINTERFACE;
    // The renderer is itself an IFrameSource, so taking itself as input would feed its output back
    // in.
    if (source.get() == static_cast<IFrameSource*>(this)) return com::E_INVALIDARG;
    // The same source again keeps its attachment, so the sink is never added twice.
    if (source.get() != input_.get()) {
      detachInput();
      input_ = source;
      input_->addSink(output_.inputSink());
    }
    return want([](Wanted& w) { w.started = true; });
  });
}

com::HResult Renderer::CloseObject() {
  return guarded("CloseObject", [&] {
    // The input is detached at once on this thread; the output stops later, when the control
    // thread sees started cleared.
    detachInput();
    return want([](Wanted& w) { w.started = false; });
  });
}

}  // namespace engine
