// What the capture source and the renderer are made of alike. The application calls their
// interfaces on its GUI thread; each call records what is wanted and returns at once, and the
// object's control thread (control_loop.h) makes its devices match, then publishes a status: a
// struct saying where the object stands (its Phase and why), what it does and its counters,
// from which the state text is made. Tests and the object's own passes read the struct; only
// people read the text. Its lines in the log start with its name (log.h).
//
// An object derives from EngineObject<Self, Wanted, Report>, gives its control thread's pass
// (reconcile) and last step (finish) and the formats it offers (formats, chooseVideo,
// chooseAudio), and implements the interfaces that differ. Its
// constructor calls startControl() last, once what the passes use is there; its destructor
// calls stopControl() first, while that is still there.
//
// Threads: the interfaces from the application's GUI thread; status() and the IFrameSource
// calls from any thread; reconcile(), finish() and publish() on the control thread.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/boundary.h"
#include "engine/core/clock.h"
#include "engine/core/control_loop.h"
#include "engine/core/formats.h"
#include "engine/core/frames.h"
#include "engine/core/log.h"
#include "engine/core/pipeline.h"
#include "media/sdk.h"

namespace engine {

// Where an engine object stands; its state text starts with the phase's name.
enum class Phase {
  Idle,      // not started
  Starting,  // asked for its device, not yet working
  Waiting,   // its device went away or ended; asking again
  Running,
  Failed,  // cannot work now; tried again now and then
};

inline const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Starting:
      return "starting";
    case Phase::Waiting:
      return "waiting";
    case Phase::Running:
      return "running";
    case Phase::Failed:
      return "failed";
  }
  return "?";
}

// Text out through an interface, when the caller asked for it.
inline void putText(media::WideString* out, const std::string& text) {
  if (out) *out = toUtf16(text);
}

template <class Self, class Wanted, class Report>
class EngineObject : public media::IMDeviceChooser,
                     public media::IMPreviewControl,
                     public media::IMFormatControl,
                     public media::IMProps,
                     public media::IMObject,
                     public IFrameSource,
                     public com::RefCounted<Self> {
 public:
  // A new object on `clock`, asked for `iid`: the module's factories give the system's clock,
  // tests one they step.
  static com::HResult createOn(Clock& clock, const com::Guid& iid, void** out) {
    return guarded("creating an engine object", [&] {
      if (!out) return com::E_POINTER;
      *out = nullptr;
      if (!initGStreamer()) return com::E_FAIL;
      auto* object = new Self(clock);
      com::HResult hr = object->QueryInterface(iid, out);
      object->Release();
      return hr;
    });
  }

  // IUnknown
  com::HResult QueryInterface(const com::Guid& iid, void** out) override {
    return answerQuery<media::IMDeviceChooser, media::IMPreviewControl, media::IMFormatControl,
                       media::IMProps, media::IMObject, IFrameSource>(this, iid, out);
  }
  std::uint32_t AddRef() override { return this->addRef(); }
  std::uint32_t Release() override { return this->release(); }
  // IMObject: the state text
  com::HResult ObjectState(media::WideString* state) override {
    return guarded("ObjectState", [&] {
      if (!state) return com::E_POINTER;
      *state = toUtf16(status().text());
      return com::S_OK;
    });
  }
  // IMPreviewControl: none, unless the object has a preview.
  com::HResult EnablePreview(std::int32_t, std::int32_t, std::int32_t) override {
    return com::E_NOTIMPL;
  }
  com::HResult BindPreviewWindow(std::int32_t, media::NativeWindow) override {
    return com::E_NOTIMPL;
  }
  // IMFormatControl: the object's lists (formats()), the same for either `which`.
  com::HResult CountVideoFormats(std::int32_t, std::int32_t* count) override {
    if (!count) return com::E_POINTER;
    *count = std::int32_t(formats().video.size());
    return com::S_OK;
  }
  com::HResult VideoFormatAt(std::int32_t, std::int32_t index, media::VideoFormatRecord* format,
                             media::WideString* name) override {
    return guarded("VideoFormatAt", [&] {
      const Formats offered = formats();
      if (index < 0 || index >= std::int32_t(offered.video.size())) return com::E_INVALIDARG;
      if (format) *format = toRecord(offered.video[index], index, offered.fourcc);
      putText(name, videoFormatName(offered.video[index]));
      return com::S_OK;
    });
  }
  com::HResult SetVideoFormat(std::int32_t, const media::VideoFormatRecord* format) override {
    return guarded("SetVideoFormat",
                   [&] { return format ? chooseVideo(*format) : com::E_POINTER; });
  }
  com::HResult GetVideoFormat(std::int32_t, media::VideoFormatRecord* format, std::int32_t* index,
                              media::WideString* description, media::WideString* name) override {
    return guarded("GetVideoFormat", [&] {
      const Formats offered = formats();
      const VideoFormat& f = offered.current;
      int i = -1;
      for (std::size_t k = 0; k < offered.video.size(); ++k)
        if (offered.video[k] == f) i = int(k);
      if (format) *format = toRecord(f, i, offered.fourcc);
      if (index) *index = i;
      putText(description, offered.before + videoFormatDescription(f) + offered.after);
      putText(name, videoFormatName(f));
      return com::S_OK;
    });
  }
  com::HResult CountAudioFormats(std::int32_t, std::int32_t* count) override {
    if (!count) return com::E_POINTER;
    *count = std::int32_t(formats().audio.size());
    return com::S_OK;
  }
  com::HResult AudioFormatAt(std::int32_t, std::int32_t index, media::AudioFormatRecord* format,
                             media::WideString* name) override {
    return guarded("AudioFormatAt", [&] {
      const Formats offered = formats();
      if (index < 0 || index >= std::int32_t(offered.audio.size())) return com::E_INVALIDARG;
      if (format) *format = toRecord(offered.audio[index]);
      putText(name, audioFormatName(offered.audio[index]));
      return com::S_OK;
    });
  }
  com::HResult SetAudioFormat(std::int32_t, const media::AudioFormatRecord* format) override {
    return guarded("SetAudioFormat",
                   [&] { return format ? chooseAudio(*format) : com::E_POINTER; });
  }
  // IFrameSource: what the object publishes.
  void addSink(std::shared_ptr<FrameSink> sink) override { hub_.add(std::move(sink)); }
  void removeSink(const FrameSink* sink) override { hub_.remove(sink); }

  // What the control thread last made of what is wanted.
  Report status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
  }

 protected:
  EngineObject(Wanted initial, Clock& clock, std::string name)
      : clock_(clock), log_(std::move(name)), loop_(std::move(initial), clock) {}
  ~EngineObject() override = default;

  // One pass of the control thread: makes the devices match `wanted` and publishes the status.
  // `display` is the control thread's own X connection, null when there is no X display.
  virtual void reconcile(Display* display, const Wanted& wanted) = 0;
  // Runs on the control thread after its last pass, to stop what the passes started.
  virtual void finish() = 0;

  // The formats the object offers, and the one chosen now.
  struct Formats {
    std::vector<VideoFormat> video;
    std::vector<AudioFormat> audio;
    std::uint32_t fourcc = 0;  // the pixel layout it puts out
    VideoFormat current;
    // The current format's description is videoFormatDescription() between these.
    std::string before, after;
  };
  virtual Formats formats() const = 0;
  // The application's choice; E_INVALIDARG for one not offered.
  virtual com::HResult chooseVideo(const media::VideoFormatRecord& format) = 0;
  virtual com::HResult chooseAudio(const media::AudioFormatRecord& format) = 0;

  void startControl(std::string thread) {
    loop_.start(
        std::move(thread), [this](Display* d, const Wanted& w) { reconcile(d, w); },
        [this] { finish(); });
  }
  void stopControl() { loop_.stop(); }

  template <class Change>
  com::HResult want(Change&& change) {
    loop_.want(std::forward<Change>(change));
    return com::S_OK;
  }
  Wanted wanted() const { return loop_.wanted(); }

  // From the control thread: the status now, stamped with the clock's time. With the debug log
  // on, its text also goes to the log now and then, so that a person can follow the object
  // without a tool that asks.
  void publish(Report status) {
    const std::int64_t now_ns = clock_.now_ns();
    status.at_ns = now_ns;
    if (Log::debugEnabled() && now_ns >= nextStatusLog_ns_) {
      log_.debug("%s", status.text().c_str());
      nextStatusLog_ns_ = now_ns + std::chrono::nanoseconds(kStatusLogInterval).count();
    }
    std::lock_guard lock(statusMutex_);
    status_ = std::move(status);
  }

  Clock& clock_;
  FrameHub hub_;
  ObjectLog log_;

 private:
  static constexpr std::chrono::seconds kStatusLogInterval{10};

  mutable std::mutex statusMutex_;
  Report status_;                      // guarded by statusMutex_
  std::int64_t nextStatusLog_ns_ = 0;  // control thread only
  ControlLoop<Wanted> loop_;
};

}  // namespace engine
