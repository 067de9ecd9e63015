// Pictures and sound on their way from a source to the objects that take its output.
//
// A source publishes each captured frame and each block of sound once, through its FrameHub,
// to every FrameSink that subscribed. Frames are reference-counted GstBuffers that nobody writes
// after publication, so one capture feeds any number of sinks without a copy.
//
// Inside the module, an object finds another's hub by asking its input for IFrameSource.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/gst_ref.h"
#include "platform/com/com.h"

namespace engine {

struct VideoFrame {
  BufferRef buffer;  // the pixels, read-only from publication on
  CapsRef caps;      // video/x-raw caps of `buffer`
  int width = 0;
  int height = 0;
  std::int64_t timestamp_ns = 0;  // CLOCK_MONOTONIC time the frame shows
};

struct AudioBlock {
  BufferRef buffer;  // interleaved samples, read-only from publication on
  CapsRef caps;      // audio/x-raw caps of `buffer`
  int sampleRate_hz = 0;
  int channels = 0;
  std::int64_t timestamp_ns = 0;  // CLOCK_MONOTONIC time of the first sample
};

// Something that takes a source's output.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Called on the source's threads with its hub locked: must return quickly, never block, and
  // never call back into the hub.
  virtual void onVideo(const VideoFrame& frame) = 0;
  virtual void onAudio(const AudioBlock& block) = 0;
};

// The module-internal interface of an object whose output others can take.
class IFrameSource : public com::IUnknown {
 public:
  static constexpr com::Guid iid = com::guid("{6C1D2A40-7E35-4B8F-9A61-3F0B5D2C8E17}");
  // Adds a sink; it is called from the next frame on.
  virtual void addSink(std::shared_ptr<FrameSink> sink) = 0;
  // Removes a sink; once this returns, the sink is never called again.
  virtual void removeSink(const FrameSink* sink) = 0;

 protected:
  ~IFrameSource() = default;
};

// The subscriber list of a source. Publishing holds the lock while it calls each sink, which
// is what lets removeSink promise that no call is under way once it returns.
class FrameHub {
 public:
  void add(std::shared_ptr<FrameSink> sink);
  void remove(const FrameSink* sink);
  void publish(const VideoFrame& frame);
  void publish(const AudioBlock& block);
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FrameSink>> sinks_;  // guarded by mutex_
};

// A new buffer over the same memory as `original`, with its own timestamps, or none when the
// original cannot be mapped. The original stays referenced (and so out of its pool) and mapped
// for reading until the new buffer is gone; neither is written.
BufferRef shareBuffer(GstBuffer* original, GstClockTime pts, GstClockTime duration);

}  // namespace engine
