// The renderer class: takes a source's picture and sound, converts them to the chosen format
// and sends them to its device — "NDI Renderer" (the NDI sender) or a display output, one per
// monitor ("Display 2 (1280x720 at 1280,0)"), which fills that monitor with a borderless window.
//
// Threads: the application calls the interfaces on its GUI thread; those calls record what is
// wanted and wake the control thread ("lvx-rnd-ctl", control_loop.h), which owns the Output
// (output.h) and starts, changes and stops it. StartObject and CloseObject subscribe and
// unsubscribe the output at the input's FrameHub on the GUI thread; that only takes the hub's lock.
#pragma once

#include <mutex>
#include <string>

#include "engine/core/control_loop.h"
#include "engine/core/formats.h"
#include "engine/core/frames.h"
#include "engine/core/x11.h"
#include "engine/output/output.h"
#include "media/sdk.h"

namespace engine {

class Renderer final : public media::IMDeviceChooser,
                       public media::IMPreviewControl,
                       public media::IMFormatControl,
                       public media::IMProps,
                       public media::IMObject,
                       public IFrameSource,
                       public com::RefCounted<Renderer> {
 public:
  static constexpr const char* kNdiDevice = "NDI Renderer";
  static constexpr const char* kDefaultNdiName = "Lumavex";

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
  // IMPreviewControl: a renderer has no preview of its own.
  com::HResult EnablePreview(std::int32_t, std::int32_t, std::int32_t) override;
  com::HResult BindPreviewWindow(std::int32_t, media::NativeWindow) override;
  // IMFormatControl: the fixed lists of formats.h, for either `which`.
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
  // IMProps: "rate-control" "true"/"false"; "renderer::line-out" as ChooseDevice takes it.
  com::HResult SetProperty(const char16_t* name, const char16_t* value) override;
  // IMObject
  com::HResult ObjectState(media::WideString* state) override;
  com::HResult ObjectCounters(media::ObjectCounters* counters) override;
  com::HResult StartObject(com::IUnknown* input) override;
  com::HResult CloseObject() override;
  // IFrameSource: what the output delivers, as it delivers it.
  void addSink(std::shared_ptr<FrameSink> sink) override { published_.add(std::move(sink)); }
  void removeSink(const FrameSink* sink) override { published_.remove(sink); }

 private:
  friend class com::RefCounted<Renderer>;
  Renderer();
  ~Renderer();

  struct Wanted {
    bool started = false;
    int display = 0;  // 0: the NDI output; n: the display output on monitor n
    std::string ndiName = kDefaultNdiName;
    VideoFormat video;
    AudioFormat audio;
    bool rateControl = false;
  };

  template <class Change>
  com::HResult want(Change&& change);
  static Wanted initialWanted();
  void finish();
  void reconcile(Display* display, const Wanted& wanted);
  void detachInput();

  FrameHub published_;
  Output output_{published_};

  mutable std::mutex stateMutex_;
  std::string state_ = "idle: not started";  // guarded by stateMutex_

  // GUI thread only.
  com::Ref<IFrameSource> input_;

  // Control thread only.
  std::string failure_;
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::steady_clock::time_point nextStateLog_{};  // for the debug log
  static constexpr std::chrono::seconds kStateLogInterval{10};
  int claimedDisplay_ = 0;

  ControlLoop<Wanted> loop_{initialWanted()};  // last: it stops before what its passes use goes
};

}  // namespace engine
