// Owning references to GStreamer and GLib objects.
//
// One template, parameterised on the object's ref and unref functions, covers every kind of
// reference-counted object the engine holds (elements, pads, buses, buffers, caps, samples), so
// no code outside this header calls an unref by hand.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace engine {

template <class T, T* (*RefFn)(T*), void (*UnrefFn)(T*)>
class GRef {
 public:
  GRef() = default;
  GRef(std::nullptr_t) {}
  // Takes over a reference the caller owns.
  static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static GRef retain(T* p) { return adopt(p ? RefFn(p) : nullptr); }
  GRef(const GRef& o) : p_(o.p_ ? RefFn(o.p_) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) UnrefFn(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to a callee that takes ownership ("transfer full").
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

namespace gref {
template <class T>
T* objectRef(T* p) {
  return static_cast<T*>(gst_object_ref(p));
}
template <class T>
void objectUnref(T* p) {
  gst_object_unref(p);
}
inline GstBuffer* bufferRef(GstBuffer* b) {
  return gst_buffer_ref(b);
}
inline void bufferUnref(GstBuffer* b) {
  gst_buffer_unref(b);
}
inline GstCaps* capsRef(GstCaps* c) {
  return gst_caps_ref(c);
}
inline void capsUnref(GstCaps* c) {
  gst_caps_unref(c);
}
inline GstSample* sampleRef(GstSample* s) {
  return gst_sample_ref(s);
}
inline void sampleUnref(GstSample* s) {
  gst_sample_unref(s);
}
inline GstMessage* messageRef(GstMessage* m) {
  return gst_message_ref(m);
}
inline void messageUnref(GstMessage* m) {
  gst_message_unref(m);
}
inline GError* errorCopy(GError* e) {
  return g_error_copy(e);
}
inline void errorFree(GError* e) {
  g_error_free(e);
}
}  // namespace gref

template <class T>
using ObjectRef = GRef<T, gref::objectRef<T>, gref::objectUnref<T>>;
using ElementRef = ObjectRef<GstElement>;
using PadRef = ObjectRef<GstPad>;
using BusRef = ObjectRef<GstBus>;
using ClockRef = ObjectRef<GstClock>;
using BufferRef = GRef<GstBuffer, gref::bufferRef, gref::bufferUnref>;
using CapsRef = GRef<GstCaps, gref::capsRef, gref::capsUnref>;
using SampleRef = GRef<GstSample, gref::sampleRef, gref::sampleUnref>;
using MessageRef = GRef<GstMessage, gref::messageRef, gref::messageUnref>;
using ErrorRef = GRef<GError, gref::errorCopy, gref::errorFree>;

// A string GLib allocated for us.
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// A new element's reference is floating; sinking it makes it ours.
inline ElementRef adoptFloating(GstElement* e) {
  return ElementRef::adopt(e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr);
}

// A mapped buffer, unmapped when it goes out of scope.
class BufferMap {
 public:
  BufferMap(GstBuffer* buffer, GstMapFlags flags) : buffer_(buffer) {
    mapped_ = buffer && gst_buffer_map(buffer, &info_, flags);
  }
  ~BufferMap() {
    if (mapped_) gst_buffer_unmap(buffer_, &info_);
  }
  BufferMap(const BufferMap&) = delete;
  BufferMap& operator=(const BufferMap&) = delete;
  explicit operator bool() const { return mapped_; }
  guint8* data() const { return info_.data; }
  gsize size() const { return info_.size; }

 private:
  GstBuffer* buffer_;
  GstMapInfo info_{};
  bool mapped_ = false;
};

}  // namespace engine
