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
// What a shared buffer keeps of its original: a reference, and the original mapped for reading,
// for as long as the shared buffer lives. Not all memory stays readable once unmapped: PipeWire's
// pictures in memfd or DMA-BUF are mmapped for a map and unmapped with it, and a buffer of
// several pieces is mapped as a merged copy that goes with the map.
struct HeldOriginal {
  GstBuffer* buffer;
  GstMapInfo map;
};

void releaseOriginal(gpointer data) {
  auto* held = static_cast<HeldOriginal*>(data);
  gst_buffer_unmap(held->buffer, &held->map);
  gst_buffer_unref(held->buffer);
  delete held;
}
}  // namespace

BufferRef shareBuffer(GstBuffer* original, GstClockTime pts, GstClockTime duration) {
  if (!original) return {};
  auto* held = new HeldOriginal{gst_buffer_ref(original), {}};
  if (!gst_buffer_map(original, &held->map, GST_MAP_READ)) {
    gst_buffer_unref(original);
    delete held;
    return {};
  }
  auto shared = BufferRef::adopt(
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, held->map.data, held->map.size, 0,
                                  held->map.size, held, releaseOriginal));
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
