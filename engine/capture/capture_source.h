// The capture source class: one monitor of the X display with the computer's sound, a live
// preview in a window of the application's, and a FrameHub that renderers take both from. On a
// Wayland desktop the monitor comes through the screen-cast portal and PipeWire instead
// (portal_screen_cast.h, pipewire_capture.h); capturePathFromEnvironment() picks the way once,
// when the source is made.
//
// Threads: the application calls the interfaces on its GUI thread; those calls only record what
// is wanted and wake the control thread ("lvx-src-ctl", control_loop.h), which owns every
// pipeline of the source, starts, changes and stops them, watches the monitors (4 times a
// second) and keeps the loopback connected. See screen_capture.h, pipewire_capture.h,
// portal_screen_cast.h, sound_feed.h and preview.h for the threads inside.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/pipewire_capture.h"
#include "engine/capture/portal_screen_cast.h"
#include "engine/capture/preview.h"
#include "engine/capture/restore_tokens.h"
#include "engine/capture/screen_capture.h"
#include "engine/capture/sound_feed.h"
#include "engine/core/control_loop.h"
#include "engine/core/frames.h"
#include "media/sdk.h"

namespace engine {

class CaptureSource final : public media::IMDeviceChooser,
                            public media::IMPreviewControl,
                            public media::IMFormatControl,
                            public media::IMProps,
                            public media::IMObject,
                            public IFrameSource,
                            public com::RefCounted<CaptureSource> {
 public:
  static constexpr const char* kScreenDevice = "Medialooks DXGI/DX11 ScreenCapture";
  static constexpr const char* kLoopbackDevice = "PC Sounds (Loopback)";
  static constexpr const char* kNoAudioDevice = "<No External Audio>";

  // The class's factory, as the module lists it.
  static com::HResult create(const com::Guid& iid, void** out);

  // IUnknown
  com::HResult QueryInterface(const com::Guid& iid, void** out) override;
  std::uint32_t AddRef() override { return addRef(); }
  std::uint32_t Release() override { return release(); }
  // IMDeviceChooser
  com::HResult CountDevices(std::int32_t, const char16_t* type, std::int32_t* count) override;
  com::HResult DeviceAt(std::int32_t, const char16_t* type, std::int32_t index,
                        media::WideString* name, media::WideString* description,
                        std::int32_t* busy) override;
  com::HResult ChooseDevice(const char16_t* type, const char16_t* name, std::int32_t) override;
  // IMPreviewControl
  com::HResult EnablePreview(std::int32_t, std::int32_t meters, std::int32_t show) override;
  com::HResult BindPreviewWindow(std::int32_t, media::NativeWindow window) override;
  // IMFormatControl
  com::HResult CountVideoFormats(std::int32_t which, std::int32_t* count) override;
  com::HResult VideoFormatAt(std::int32_t which, std::int32_t index,
                             media::VideoFormatRecord* format, media::WideString* name) override;
  com::HResult SetVideoFormat(std::int32_t which, const media::VideoFormatRecord* format) override;
  com::HResult GetVideoFormat(std::int32_t which, media::VideoFormatRecord* format,
                              std::int32_t* index, media::WideString* description,
                              media::WideString* name) override;
  com::HResult CountAudioFormats(std::int32_t which, std::int32_t* count) override;
  com::HResult AudioFormatAt(std::int32_t which, std::int32_t index,
                             media::AudioFormatRecord* format, media::WideString* name) override;
  com::HResult SetAudioFormat(std::int32_t which, const media::AudioFormatRecord* format) override;
  // IMProps
  com::HResult SetProperty(const char16_t* name, const char16_t* value) override;
  // IMObject
  com::HResult ObjectState(media::WideString* state) override;
  com::HResult ObjectCounters(media::ObjectCounters* counters) override;
  com::HResult StartObject(com::IUnknown* input) override;
  com::HResult CloseObject() override;
  // IFrameSource
  void addSink(std::shared_ptr<FrameSink> sink) override { hub_.add(std::move(sink)); }
  void removeSink(const FrameSink* sink) override { hub_.remove(sink); }

 private:
  friend class com::RefCounted<CaptureSource>;
  CaptureSource();
  ~CaptureSource();

  // What the application asked for; the control thread makes it so.
  struct Wanted {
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
  // What the control thread last made of it, for ObjectState and the format calls.
  struct Report {
    std::string state = "idle: not started";
    std::optional<Monitor> monitor;  // the monitor captured (or to be captured)
    int monitorNumber = 0;           // its place in the monitor order, from 1
  };

  // The portal's side of the control thread: what it last asked for, and how that went.
  struct PortalAttempt {
    bool open = false;  // a session is asked for or streams
    int screenIndex = 0;
    bool showPointer = true;
    std::string failure;    // why the last attempt failed, or "" after one that worked
    std::string ended;      // why the last session ended, until the next streams
    bool declined = false;  // the person said no: not asked again until the choice changes
    std::chrono::steady_clock::time_point nextAttempt{};
  };

  template <class Change>
  com::HResult want(Change&& change);
  void reconcile(Display* display, const Wanted& wanted);
  // The X11 path's part of a pass: grabs `monitor` (none: there is no X display).
  void reconcileScreen(const Wanted& wanted, bool rebind, const std::optional<Monitor>& monitor);
  // The portal path's part of a pass: asks the portal, reads what it shares, and says what it
  // shares in `monitor`.
  PortalScreenCast::State reconcilePortal(const Wanted& wanted, std::optional<Monitor>* monitor);
  void closePortal();
  void keepRestoreToken(int screenIndex, const std::string& token);
  std::string describe(const Wanted& wanted, const std::vector<Monitor>& monitors,
                       bool fallback) const;
  std::string describePortal(const Wanted& wanted, const PortalScreenCast::State& status) const;
  // The state text's end: sound and preview.
  std::string describeSoundAndPreview(const Wanted& wanted) const;

  const CapturePath path_ = capturePathFromEnvironment();
  FrameHub hub_;
  ScreenCapture capture_{hub_};
  PipeWireCapture cast_{hub_};
  // Wakes the control thread when the portal's conversation moves on.
  PortalScreenCast portal_{[this] { loop_.want([](Wanted&) {}); }};
  RestoreTokens tokens_;
  SoundFeed sound_{hub_};
  Preview preview_;

  mutable std::mutex reportMutex_;
  Report report_;  // guarded by reportMutex_

  // Control thread only.
  PortalAttempt portalAttempt_;
  std::string captureFailure_;
  std::chrono::steady_clock::time_point nextCaptureAttempt_{};
  int appliedBinds_ = 0;

  ControlLoop<Wanted> loop_;  // last, so that it stops before anything its passes use goes
};

}  // namespace engine
