// The media engine as the application sees it: two classes of objects (the capture source and
// the renderer), the five interfaces the application drives them through, and the two format
// records exchanged with them.
//
// Contract shared by every operation below:
// - Calls come only from the GUI thread (the thread that created the object). They never block
//   on media work for long: state changes happen on the engine's own threads.
// - Every operation returns a status (com::HResult) and never throws. The application does not
//   examine these statuses; tests and tools do.
// - Text is UTF-16. Text arguments are borrowed for the call; text results are written into
//   strings the caller owns. A null out-pointer means the caller does not want that result.
// - An argument documented as "0" or "1" is the value callers always pass; other values are
//   accepted and treated the same unless documented otherwise.
//
// The engine module serves these classes; this header is all the application and the module
// share, so method order here is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com/com.h"

namespace media {

using com::HResult;
using NativeWindow = std::uintptr_t;  // an X11 window id
using WideString = std::u16string;

// Classes.
constexpr com::Guid CLSID_MCaptureSource = com::guid("{84494D2B-A9ED-482C-A147-03F6675342C3}");
constexpr com::Guid CLSID_MRenderer = com::guid("{1417F704-2CFA-44E5-8517-20BF16016761}");

// Which format a format operation addresses: the object's output (what callers pass) or its
// input.
constexpr std::int32_t kFormatInput = 0;
constexpr std::int32_t kFormatOutput = 1;

// A video format. 48 bytes, little-endian, always handled whole.
struct VideoFormatRecord {
  std::int32_t formatId = 0;           // 0: the engine's id for this entry of its list
  std::uint32_t fourcc = 0;            // 4: pixel layout of the output, e.g. 'UYVY' as bytes
  std::int32_t width = 0;              // 8: pixels
  std::int32_t height = 0;             // 12: pixels
  std::int32_t rateNumerator = 0;      // 16: frames per second = rateNumerator / rateDenominator
  std::int32_t rateDenominator = 0;    // 20
  std::int32_t aspectNumerator = 0;    // 24: picture aspect ratio
  std::int32_t aspectDenominator = 0;  // 28
  std::int32_t scan = 0;               // 32: 0 progressive, 1 top field first, 2 bottom first
  std::int32_t colorimetry = 0;        // 36: 0 BT.709, 1 BT.601
  std::int32_t reserved[2] = {};       // 40: zero
};
static_assert(sizeof(VideoFormatRecord) == 48);
static_assert(offsetof(VideoFormatRecord, width) == 8);
static_assert(offsetof(VideoFormatRecord, height) == 12);

// An audio format. 16 bytes, little-endian, always handled whole.
struct AudioFormatRecord {
  std::int32_t bitsPerSample = 0;  // 0: 16 or 32
  std::int32_t channels = 0;       // 4
  std::int32_t sampleRate = 0;     // 8: Hz
  std::int32_t sampleFormat = 0;   // 12: 0 signed integer, 1 IEEE float
};
static_assert(sizeof(AudioFormatRecord) == 16);
static_assert(offsetof(AudioFormatRecord, sampleRate) == 8);
static_assert(offsetof(AudioFormatRecord, sampleFormat) == 12);

// What an object has done since it was created. Every count only grows.
struct ObjectCounters {
  std::int64_t framesIn = 0;            // video frames that reached the object
  std::int64_t framesOut = 0;           // video frames the object delivered
  std::int64_t framesDropped = 0;       // frames lost anywhere inside the object
  std::int64_t receiversConnected = 0;  // network receivers connected now (renderers only)
};

// Devices of a kind ("video", "ext_audio", "renderer"), and named settings of the device
// ("renderer::line-out").
class IMDeviceChooser : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{4F366180-473F-4AD5-A5C2-428FE0C8E03E}");
  // Number of devices of `type`.
  virtual HResult CountDevices(std::int32_t zero, const char16_t* type, std::int32_t* count) = 0;
  // Device `index` of `type`: its name, a description for people, and whether another object
  // uses it (1) or not (0).
  virtual HResult DeviceAt(std::int32_t zero, const char16_t* type, std::int32_t index,
                           WideString* name, WideString* description, std::int32_t* busy) = 0;
  // Selects the device `name` for `type`; names compare ignoring case.
  virtual HResult ChooseDevice(const char16_t* type, const char16_t* name, std::int32_t zero) = 0;

 protected:
  ~IMDeviceChooser() = default;
};

// The live preview of a source.
class IMPreviewControl : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{4F366160-473F-4AD5-A5C2-428FE0C8E03E}");
  // show = 1 draws the live picture in the bound window, 0 stops drawing it. meters = 1 also
  // draws the audio levels over the picture.
  virtual HResult EnablePreview(std::int32_t zero, std::int32_t meters, std::int32_t show) = 0;
  // Draws the preview into `window`, sized to the window as it is now. Binding the same window
  // again is how the preview follows a resize.
  virtual HResult BindPreviewWindow(std::int32_t zero, NativeWindow window) = 0;

 protected:
  ~IMPreviewControl() = default;
};

// The formats an object can output, and the one it outputs now.
class IMFormatControl : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{4F366105-473F-4AD5-A5C2-428FE0C8E03E}");
  virtual HResult CountVideoFormats(std::int32_t which, std::int32_t* count) = 0;
  // Entry `index` of the video list, with its name ("1920x1080 59.94p"). An index outside the
  // list leaves the record and name as they were and returns E_INVALIDARG.
  virtual HResult VideoFormatAt(std::int32_t which, std::int32_t index, VideoFormatRecord* format,
                                WideString* name) = 0;
  virtual HResult SetVideoFormat(std::int32_t which, const VideoFormatRecord* format) = 0;
  // The current video format, its index in the list (-1 when it is not one of them), a
  // description for people, and its name.
  virtual HResult GetVideoFormat(std::int32_t which, VideoFormatRecord* format, std::int32_t* index,
                                 WideString* description, WideString* name) = 0;
  virtual HResult CountAudioFormats(std::int32_t which, std::int32_t* count) = 0;
  virtual HResult AudioFormatAt(std::int32_t which, std::int32_t index, AudioFormatRecord* format,
                                WideString* name) = 0;
  virtual HResult SetAudioFormat(std::int32_t which, const AudioFormatRecord* format) = 0;

 protected:
  ~IMFormatControl() = default;
};

// Named properties of an object and of its device ("device::capture.screen_index").
class IMProps : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{4F366020-473F-4AD5-A5C2-428FE0C8E03E}");
  virtual HResult SetProperty(const char16_t* name, const char16_t* value) = 0;

 protected:
  ~IMProps() = default;
};

// The object's life: what it is doing, what it has done, start and stop.
class IMObject : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{4F366100-473F-4AD5-A5C2-428FE0C8E03E}");
  // One line a person can read: "running: capturing monitor 1 (1920x1080) ...".
  virtual HResult ObjectState(WideString* state) = 0;
  virtual HResult ObjectCounters(ObjectCounters* counters) = 0;
  // Starts the object. `input` is any interface of the object whose output this one takes
  // (a source passes itself); the object keeps its own reference to it.
  virtual HResult StartObject(com::IUnknown* input) = 0;
  // Stops the object and releases its device.
  virtual HResult CloseObject() = 0;

 protected:
  ~IMObject() = default;
};

}  // namespace media
