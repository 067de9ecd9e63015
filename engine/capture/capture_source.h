// The capture source class: one monitor of the X display with the computer's sound, a live
// preview in a window of the application's, and a FrameHub that renderers take both from. The
// picture comes from a screen source (screen_source.h): the X display's, or on a Wayland
// desktop the screen-cast portal's; capturePathFromEnvironment() picks it once, when the source
// is made.
//
// Threads: the application calls the interfaces on its GUI thread; those calls only record what
// is wanted and wake the control thread ("lvx-src-ctl", control_loop.h), which owns every
// pipeline of the source, starts, changes and stops them, watches the monitors (4 times a
// second) and keeps the loopback connected. See screen_source.h, sound_feed.h and preview.h
// for the threads inside.
#pragma once

#include <memory>
#include <string>

#include "engine/capture/preview.h"
#include "engine/capture/screen_source.h"
#include "engine/capture/sound_feed.h"
#include "engine/core/engine_object.h"

namespace engine {

// What the application asked of a capture source; its control thread makes it so.
struct CaptureWanted {
  bool started = false;
  int screenIndex = 0;
  int framesPerSecond = 60;
  bool showPointer = true;
  bool highlightPointer = false;
  bool showClicks = false;
  bool loopback = false;
  Preview::Settings preview;
  int binds = 0;  // counts BindPreviewWindow calls, so a bind of the same window is seen
};

// Where a capture source stands, as its control thread last saw it.
struct CaptureStatus {
  bool started = false;
  ScreenStatus screen;  // its phase is the source's
  bool loopbackWanted = false;
  SoundFeed::Loopback sound = SoundFeed::Loopback::Off;
  std::int64_t soundAttempts = 0;  // tries to reach the sound server, while it is unreachable
  int previewWidth = 0;            // 0: no preview
  int previewHeight = 0;
  unsigned long previewWindow = 0;
  bool previewMeters = false;
  std::int64_t at_ns = 0;  // when the control thread made it, on the source's clock
  // "running: capturing monitor 1 (...) at 60 fps; sound: ...; preview: ..."
  std::string text() const;
};

class CaptureSource final : public EngineObject<CaptureSource, CaptureWanted, CaptureStatus> {
 public:
  static constexpr const char* kScreenDevice = "Medialooks DXGI/DX11 ScreenCapture";
  static constexpr const char* kLoopbackDevice = "PC Sounds (Loopback)";
  static constexpr const char* kNoAudioDevice = "<No External Audio>";

  // IMDeviceChooser
  com::HResult CountDevices(std::int32_t, const char16_t* type, std::int32_t* count) override;
  com::HResult DeviceAt(std::int32_t, const char16_t* type, std::int32_t index,
                        media::WideString* name, media::WideString* description,
                        std::int32_t* busy) override;
  com::HResult ChooseDevice(const char16_t* type, const char16_t* name, std::int32_t) override;
  // IMPreviewControl
  com::HResult EnablePreview(std::int32_t, std::int32_t meters, std::int32_t show) override;
  com::HResult BindPreviewWindow(std::int32_t, media::NativeWindow window) override;
  // IMProps
  com::HResult SetProperty(const char16_t* name, const char16_t* value) override;
  // IMObject
  com::HResult ObjectCounters(media::ObjectCounters* counters) override;
  com::HResult StartObject(com::IUnknown* input) override;
  com::HResult CloseObject() override;

 private:
  friend class EngineObject<CaptureSource, CaptureWanted, CaptureStatus>;
  friend class com::RefCounted<CaptureSource>;
  using Wanted = CaptureWanted;
  explicit CaptureSource(Clock& clock);
  ~CaptureSource() override;

  void reconcile(Display* display, const Wanted& wanted) override;
  void finish() override;
  // The capture's own format, at one of four rates; 32-bit float stereo sound at 48 kHz.
  Formats formats() const override;
  com::HResult chooseVideo(const media::VideoFormatRecord& format) override;
  com::HResult chooseAudio(const media::AudioFormatRecord& format) override;
  // The monitor captured now, for the format calls.
  Monitor capturedMonitor() const;

  std::unique_ptr<ScreenSource> screen_;
  SoundFeed sound_{hub_, clock_, log_};
  Preview preview_;

  int appliedBinds_ = 0;  // control thread only
};

}  // namespace engine
