// The renderer class: takes a source's picture and sound, converts them to the chosen format
// and sends them to its device — "NDI Renderer" (the NDI sender) or a display output, one per
// monitor ("Display 2 (1280x720 at 1280,0)"), which fills that monitor with a borderless window.
//
// Threads: the application calls the interfaces on its GUI thread; those calls record what is
// wanted and wake the control thread ("lvx-rnd-ctl", control_loop.h), which owns the Output
// (output.h) and starts, changes and stops it. StartObject and CloseObject subscribe and
// unsubscribe the output at the input's FrameHub on the GUI thread; that only takes the hub's lock.
#pragma once

#include <string>

#include "engine/core/engine_object.h"
#include "engine/core/formats.h"
#include "engine/core/retry.h"
#include "engine/core/x11.h"
#include "engine/output/output.h"

namespace engine {

struct RendererWanted {
  bool started = false;
  int display = 0;  // 0: the NDI output; n: the display output on monitor n
  std::string ndiName;
  VideoFormat video;
  AudioFormat audio;
  bool rateControl = false;
};

// Where a renderer stands, as its control thread last saw it.
struct RendererStatus {
  Phase phase = Phase::Idle;
  std::string reason;  // why it failed
  int failures = 0;    // starts that failed in a row
  std::string device;  // what the device says of itself ("publishing, 2 receivers")
  VideoFormat video;
  AudioFormat audio;
  bool rateControl = false;
  OutputCounters counters;
  std::int64_t at_ns = 0;  // when the control thread made it, on the renderer's clock
  // "running: publishing, 1 receiver; 1920x1080 at 60 fps, ...; converted 10, ..."
  std::string text() const;
};

class Renderer final : public EngineObject<Renderer, RendererWanted, RendererStatus> {
 public:
  static constexpr const char* kNdiDevice = "NDI Renderer";
  static constexpr const char* kDefaultNdiName = "Lumavex";
  // How long after a failed start the output is tried again, unless what is wanted changes.
  static constexpr std::chrono::seconds kRetry{1};

  // IMDeviceChooser
  com::HResult CountDevices(std::int32_t, const char16_t* type, std::int32_t* count) override;
  com::HResult DeviceAt(std::int32_t, const char16_t* type, std::int32_t index,
                        media::WideString* name, media::WideString* description,
                        std::int32_t* busy) override;
  com::HResult ChooseDevice(const char16_t* type, const char16_t* name, std::int32_t) override;
  // IMProps: "rate-control" "true"/"false"; "renderer::line-out" as ChooseDevice takes it.
  com::HResult SetProperty(const char16_t* name, const char16_t* value) override;
  // IMObject
  com::HResult ObjectCounters(media::ObjectCounters* counters) override;
  com::HResult StartObject(com::IUnknown* input) override;
  com::HResult CloseObject() override;

 private:
  friend class EngineObject<Renderer, RendererWanted, RendererStatus>;
  friend class com::RefCounted<Renderer>;
  using Wanted = RendererWanted;
  explicit Renderer(Clock& clock);
  ~Renderer() override;

  static Wanted initialWanted();
  void reconcile(Display* display, const Wanted& wanted) override;
  void finish() override;
  // The fixed lists of formats.h; Y42B for the NDI output, BGRx for a display.
  Formats formats() const override;
  com::HResult chooseVideo(const media::VideoFormatRecord& format) override;
  com::HResult chooseAudio(const media::AudioFormatRecord& format) override;
  void detachInput();
  void stopOutput();

  Output output_{hub_, clock_};

  // GUI thread only.
  com::Ref<IFrameSource> input_;

  // Control thread only.
  Retry start_{"the output", kRetry};
  OutputSettings attempted_;  // what the last start tried
  int claimedDisplay_ = 0;
};

}  // namespace engine
