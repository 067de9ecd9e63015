#include "engine/core/frames.h"

#include <gst/video/video.h>

#include <algorithm>
#include <ctime>

namespace engine {

void FrameHub::add(std::shared_ptr<FrameSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void FrameHub::remove(const FrameSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [sink](const auto& s) { return s.get() == sink; });
}

void FrameHub::publish(const VideoFrame& frame) {
  std::lock_guard lock(mutex_);
  for (auto& s : sinks_) s->onVideo(frame);
}

void FrameHub::publish(const AudioBlock& block) {
  std::lock_guard lock(mutex_);
  for (auto& s : sinks_) s->onAudio(block);
}

bool FrameHub::empty() const {
  std::lock_guard lock(mutex_);
  return sinks_.empty();
}

namespace {
void unrefOriginal(gpointer original) {
  gst_buffer_unref(static_cast<GstBuffer*>(original));
}
}  // namespace

BufferRef shareBuffer(GstBuffer* original, GstClockTime pts, GstClockTime duration) {
  BufferMap map(original, GST_MAP_READ);
  if (!map) return {};
  // The map's pointer stays valid after unmapping: the memory lives as long as `original`.
  auto shared = BufferRef::adopt(
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, map.data(), map.size(), 0, map.size(),
                                  gst_buffer_ref(original), unrefOriginal));
  if (auto* meta = gst_buffer_get_video_meta(original)) {
    gst_buffer_add_video_meta_full(shared.get(), meta->flags, meta->format, meta->width,
                                   meta->height, meta->n_planes, meta->offset, meta->stride);
  }
  GST_BUFFER_PTS(shared.get()) = pts;
  GST_BUFFER_DTS(shared.get()) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(shared.get()) = duration;
  return shared;
}

}  // namespace engine
