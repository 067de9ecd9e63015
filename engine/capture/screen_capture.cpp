#include "engine/capture/screen_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/pipeline.h"

namespace engine {

namespace {

// Blends a disc (filled) or ring (outline) of `color` (0xRRGGBB) at 50% into a BGRx picture.
void blendCircle(guint8* pixels, int stride, int width, int height, int cx, int cy, int radius,
                 int thickness, std::uint32_t color) {
  const int r2 = radius * radius;
  const int inner = thickness > 0 ? (radius - thickness) * (radius - thickness) : -1;
  const int b = color & 0xFF, g = (color >> 8) & 0xFF, r = (color >> 16) & 0xFF;
  for (int y = std::max(0, cy - radius); y < std::min(height, cy + radius + 1); ++y) {
    guint8* row = pixels + std::ptrdiff_t(y) * stride;
    for (int x = std::max(0, cx - radius); x < std::min(width, cx + radius + 1); ++x) {
      int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > r2 || d2 < inner) continue;
      guint8* p = row + x * 4;
      p[0] = guint8((p[0] + b) / 2);
      p[1] = guint8((p[1] + g) / 2);
      p[2] = guint8((p[2] + r) / 2);
    }
  }
}

// Whether an image's pixels are, in memory, the BGRx frames we publish. True of every 24- and
// 32-bit TrueColor visual a little-endian X server offers.
bool isBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
         image->green_mask == 0xFF00 && image->blue_mask == 0xFF && image->byte_order == LSBFirst &&
         image->bytes_per_line >= image->width * 4;
}

void copyRows(const XImage* image, guint8* out, int width, int height) {
  const std::size_t row = std::size_t(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(out + row * std::size_t(y), image->data + std::ptrdiff_t(y) * image->bytes_per_line,
                row);
}

}  // namespace

// One shared memory segment and the image over it. A frame published from it keeps it alive
// (the segment stays mapped until the last such frame is gone, even after the grab stopped).
struct SharedImage {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  ~SharedImage() {
    if (image) {
      image->data = nullptr;  // the segment is not XDestroyImage's to free
      XDestroyImage(image);
    }
    if (info.shmaddr) shmdt(info.shmaddr);
  }
};

// The grab's own X connection and, where the server shares memory with us, the shared images the
// server writes the monitor's pixels into; frames are published straight from them, uncopied.
class ScreenCapture::Grabber {
 public:
  // Shared images at most: the frames downstream still holds, plus the one being read.
  static constexpr std::size_t kMaxSharedImages = 8;

  static std::unique_ptr<Grabber> open(const Monitor& monitor, const ObjectLog& log,
                                       std::string* why) {
    std::unique_ptr<Grabber> g(new Grabber);
    g->monitor_ = monitor;
    g->display_ = openDisplay();
    if (!g->display_) {
      *why = "cannot open the X display";
      return nullptr;
    }
    int event, error;
    g->xfixes_ = XFixesQueryExtension(g->display_.get(), &event, &error);
    g->shared_ = XShmQueryExtension(g->display_.get());
    // A first read proves the way chosen works; shared memory fails on a server elsewhere.
    bool full = false;
    if (g->shared_) {
      if (GstBuffer* probe = g->grabShared(why, &full)) {
        gst_buffer_unref(probe);
      } else {
        log.debug("shared memory does not work here (%s), reading with XGetImage", why->c_str());
        g->detachAll();
        g->shared_ = false;
      }
    }
    if (!g->shared_) {
      std::vector<guint8> probe(std::size_t(monitor.width) * monitor.height * 4);
      if (!g->read(probe.data(), why)) return nullptr;
    }
    return g;
  }

  ~Grabber() { detachAll(); }

  bool sharedMemory() const { return shared_; }

  // The monitor's pixels now in a buffer over a shared image; null with `full` set when every
  // shared image is still held downstream, null with `why` when the server gave no picture.
  GstBuffer* grabShared(std::string* why, bool* full) {
    std::shared_ptr<SharedImage> image;
    for (auto& candidate : images_)
      if (candidate.use_count() == 1) {  // only we hold it: no frame is made of it any more
        image = candidate;
        break;
      }
    if (!image && images_.size() < kMaxSharedImages) {
      image = attachSharedImage(why);
      if (!image) return nullptr;
      images_.push_back(image);
    }
    if (!image) {
      *full = true;
      return nullptr;
    }
    Display* d = display_.get();
    if (!XShmGetImage(d, DefaultRootWindow(d), image->image, monitor_.x, monitor_.y, AllPlanes)) {
      *why = "the X server gave no picture of " + geometryText(monitor_);
      return nullptr;
    }
    gsize size = gsize(image->image->bytes_per_line) * gsize(monitor_.height);
    auto* owner = new std::shared_ptr<SharedImage>(image);
    return gst_buffer_new_wrapped_full(
        GstMemoryFlags(0), image->info.shmaddr, size, 0, size, owner,
        [](gpointer p) { delete static_cast<std::shared_ptr<SharedImage>*>(p); });
  }

  // The monitor's pixels now, read with XGetImage, as BGRx rows of width * 4 bytes, into `out`.
  bool read(guint8* out, std::string* why) {
    Display* d = display_.get();
    const Monitor& m = monitor_;
    XImage* image = XGetImage(d, DefaultRootWindow(d), m.x, m.y, unsigned(m.width),
                              unsigned(m.height), AllPlanes, ZPixmap);
    if (!image) {
      *why = "the X server gave no picture of " + geometryText(m);
      return false;
    }
    bool ok = isBgrx(image);
    if (ok)
      copyRows(image, out, m.width, m.height);
    else
      *why = "the screen's pixel layout is not 32-bit BGRx";
    XDestroyImage(image);
    return ok;
  }

  // Draws the pointer's own image, then the highlight and the click ring, over the picture.
  void drawPointer(guint8* pixels, bool show, bool highlight, bool clicks) {
    Display* d = display_.get();
    const Monitor& m = monitor_;
    const int stride = m.width * 4;
    if (show && xfixes_) {
      if (XFixesCursorImage* cursor = XFixesGetCursorImage(d)) {
        compositeCursor(pixels, stride, *cursor);
        XFree(cursor);
      }
    }
    if (!highlight && !clicks) return;
    Window root, child;
    int rootX, rootY, winX, winY;
    unsigned int mask;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
      return;
    int x = rootX - m.x, y = rootY - m.y;
    if (highlight) blendCircle(pixels, stride, m.width, m.height, x, y, 24, 0, 0xFFE000);
    bool pressed = mask & (Button1Mask | Button2Mask | Button3Mask);
    if (clicks && pressed) blendCircle(pixels, stride, m.width, m.height, x, y, 32, 5, 0xFF2020);
  }

 private:
  Grabber() = default;

  std::shared_ptr<SharedImage> attachSharedImage(std::string* why) {
    Display* d = display_.get();
    int screen = DefaultScreen(d);
    auto shared = std::make_shared<SharedImage>();
    shared->image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shared->info, unsigned(monitor_.width),
                                    unsigned(monitor_.height));
    // Published as is, so its rows must be exactly the frame's.
    if (!shared->image || !isBgrx(shared->image) ||
        shared->image->bytes_per_line != monitor_.width * 4) {
      *why = "the screen's pixel layout is not 32-bit BGRx";
      return nullptr;
    }
    shared->info.shmid =
        shmget(IPC_PRIVATE, std::size_t(shared->image->bytes_per_line) * shared->image->height,
               IPC_CREAT | 0600);
    if (shared->info.shmid < 0) {
      *why = "no shared memory segment";
      return nullptr;
    }
    void* address = shmat(shared->info.shmid, nullptr, 0);
    // Marked for removal now, so that it goes with the last detach even if we crash.
    shmctl(shared->info.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
      *why = "cannot map a shared memory segment";
      return nullptr;
    }
    shared->info.shmaddr = shared->image->data = static_cast<char*>(address);
    shared->info.readOnly = False;
    XShmAttach(d, &shared->info);
    return shared;
  }

  // The server lets go of every segment; frames still held downstream keep their memory.
  void detachAll() {
    if (images_.empty()) return;
    for (auto& image : images_) XShmDetach(display_.get(), &image->info);
    XSync(display_.get(), False);
    images_.clear();
  }

  // The cursor's pixels are premultiplied ARGB, one per unsigned long.
  void compositeCursor(guint8* pixels, int stride, const XFixesCursorImage& c) {
    const int left = c.x - c.xhot - monitor_.x, top = c.y - c.yhot - monitor_.y;
    for (int cy = 0; cy < c.height; ++cy) {
      int y = top + cy;
      if (y < 0 || y >= monitor_.height) continue;
      guint8* row = pixels + std::ptrdiff_t(y) * stride;
      for (int cx = 0; cx < c.width; ++cx) {
        int x = left + cx;
        if (x < 0 || x >= monitor_.width) continue;
        auto argb = std::uint32_t(c.pixels[std::size_t(cy) * c.width + std::size_t(cx)]);
        unsigned a = argb >> 24;
        if (a == 0) continue;
        guint8* p = row + x * 4;
        for (int k = 0; k < 3; ++k) {
          unsigned src = (argb >> (8 * k)) & 0xFF;
          p[k] = guint8(std::min(255u, src + (p[k] * (255 - a) + 127) / 255));
        }
      }
    }
  }

  DisplayHandle display_;  // declared first, so it closes after the images are detached
  Monitor monitor_;
  bool xfixes_ = false;
  bool shared_ = false;
  std::vector<std::shared_ptr<SharedImage>> images_;
};

ScreenCapture::ScreenCapture(FrameHub& hub, Clock& clock, const ObjectLog& log)
    : hub_(hub), log_(log), grabThread_(clock) {}

ScreenCapture::~ScreenCapture() {
  stop();
}

bool ScreenCapture::start(const CaptureConfig& config, std::string* why) {
  stop();
  config_ = config;
  showPointer_ = config.showPointer;
  highlight_ = config.highlightPointer;
  clicks_ = config.showClicks;
  const Monitor& m = config.monitor;
  if (m.width <= 0 || m.height <= 0 || config.framesPerSecond <= 0) {
    *why = "nothing to capture";
    return false;
  }

  auto grabber = Grabber::open(m, log_, why);
  if (!grabber) return false;

  // The sink does not wait for a first frame to start (async=false): frames come only from the
  // grab thread, which starts once the pipeline plays and its base time is known.
  char description[256];
  std::snprintf(description, sizeof description,
                "appsrc name=grab is-live=true format=time do-timestamp=false max-bytes=0 "
                "block=false ! appsink name=out max-buffers=2 drop=true sync=false async=false "
                "enable-last-sample=false");
  auto pipeline = makePipeline(description, "lumavex-capture", why);
  if (!pipeline) return false;
  auto source = child(pipeline, "grab");
  auto sink = child(pipeline, "out");
  CapsRef caps = CapsRef::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, m.width, "height",
      G_TYPE_INT, m.height, "framerate", GST_TYPE_FRACTION, config.framesPerSecond, 1,
      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  gst_app_src_set_caps(GST_APP_SRC(source.get()), caps.get());

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &ScreenCapture::onSample;
  lastPts_ = GST_CLOCK_TIME_NONE;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);

  if (!play(pipeline, why)) return false;
  GstClockTime baseTime = gst_element_get_base_time(pipeline.get());
  pipeline_ = std::move(pipeline);
  appsrc_ = std::move(source);
  grabber_ = std::move(grabber);
  {
    std::lock_guard lock(mutex_);
    error_.clear();
  }
  grabThread_.start("lvx-src-grab", [this, baseTime] { grabLoop(baseTime); });
  log_.debug("capturing %s (%s) at %d fps with %s", m.name.c_str(), geometryText(m).c_str(),
             config.framesPerSecond, grabber_->sharedMemory() ? "XShm" : "XGetImage");
  return true;
}

void ScreenCapture::stop() {
  if (grabThread_.running()) {
    log_.debug(
        "capture of %s stops: %lld frames, %lld slots missed, %lld of them dropped "
        "(pipeline full: %lld)",
        config_.monitor.name.c_str(), (long long)framesCaptured_.load(),
        (long long)framesMissed_.load(), (long long)framesDropped_.load(),
        (long long)queueFull_.load());
    grabThread_.stop();
  }
  if (pipeline_) {
    shutDown(pipeline_);
    pipeline_.reset();
  }
  appsrc_.reset();
  grabber_.reset();
}

void ScreenCapture::setPointer(bool show, bool highlight, bool clicks) {
  config_.showPointer = show;
  config_.highlightPointer = highlight;
  config_.showClicks = clicks;
  showPointer_ = show;
  highlight_ = highlight;
  clicks_ = clicks;
}

std::optional<std::string> ScreenCapture::takeError() {
  {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return std::exchange(error_, std::string());
  }
  return pipeline_ ? pipelineError(pipeline_) : std::nullopt;
}

void ScreenCapture::fail(std::string why) {
  std::lock_guard lock(mutex_);
  if (error_.empty()) error_ = std::move(why);
}

void ScreenCapture::grabLoop(GstClockTime baseTime) {
  const std::int64_t period_ns = 1'000'000'000LL / config_.framesPerSecond;
  const Monitor& m = config_.monitor;
  const gsize size = gsize(m.width) * gsize(m.height) * 4;
  GstAppSrc* appsrc = GST_APP_SRC(appsrc_.get());
  // Without shared memory, frames come from a pool that grows to what downstream holds and then
  // reuses its buffers: a fresh allocation per frame would fault in every page of it again.
  GstBufferPool* pool = nullptr;
  if (!grabber_->sharedMemory()) {
    pool = gst_buffer_pool_new();
    GstStructure* poolConfig = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(poolConfig, nullptr, guint(size), kQueuedFrames + 2, 0);
    gst_buffer_pool_set_config(pool, poolConfig);
    gst_buffer_pool_set_active(pool, TRUE);
  }
  struct PoolRelease {
    GstBufferPool* pool;
    ~PoolRelease() {
      if (!pool) return;
      gst_buffer_pool_set_active(pool, FALSE);
      gst_object_unref(pool);
    }
  } release{pool};
  const Clock& clock = grabThread_.clock();
  std::int64_t next_ns = clock.now_ns();
  for (;;) {
    if (grabThread_.waitUntil(next_ns) == Worker::Woke::Stop) return;
    // Woken a whole slot or more late: those slots are gone (the timestamps' gaps count them).
    const std::int64_t late_ns = clock.now_ns() - next_ns;
    if (late_ns >= period_ns) next_ns += (late_ns / period_ns) * period_ns;
    next_ns += period_ns;

    if (gst_app_src_get_current_level_buffers(appsrc) >= kQueuedFrames) {
      ++framesDropped_;
      ++queueFull_;
      continue;
    }
    const GstClockTime at = GstClockTime(clock.now_ns());
    std::string why;
    GstBuffer* buffer = nullptr;
    if (grabber_->sharedMemory()) {
      bool full = false;
      buffer = grabber_->grabShared(&why, &full);
      if (!buffer && full) {
        ++framesDropped_;  // downstream still holds every shared image
        continue;
      }
    } else if (gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr) != GST_FLOW_OK) {
      buffer = nullptr;
      why = "no memory for a frame";
    } else {
      bool ok;
      {
        BufferMap map(buffer, GST_MAP_WRITE);
        ok = map && grabber_->read(map.data(), &why);
      }
      if (!ok) {
        if (why.empty()) why = "cannot map a frame";
        gst_buffer_unref(std::exchange(buffer, nullptr));
      }
    }
    if (!buffer) {
      fail(why);
      return;  // the control thread restarts the capture, with the monitors as they are now
    }
    {
      BufferMap map(buffer, GST_MAP_WRITE);
      if (map) grabber_->drawPointer(map.data(), showPointer_, highlight_, clicks_);
    }
    GST_BUFFER_PTS(buffer) = at > baseTime ? at - baseTime : 0;
    GST_BUFFER_DURATION(buffer) = GstClockTime(period_ns);
    gst_app_src_push_buffer(appsrc, buffer);  // takes the buffer
  }
}

GstFlowReturn ScreenCapture::onSample(GstAppSink* appsink, gpointer self) {
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  if (sample)
    static_cast<ScreenCapture*>(self)->publish(sample.get(),
                                               gst_element_get_base_time(GST_ELEMENT(appsink)));
  return GST_FLOW_OK;
}

void ScreenCapture::publish(GstSample* sample, GstClockTime baseTime) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return;
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(lastPts_) && pts > lastPts_) {
    double period = 1e9 / GST_VIDEO_INFO_FPS_N(&info) * GST_VIDEO_INFO_FPS_D(&info);
    double slots = std::round(double(pts - lastPts_) / period);
    if (slots > 1) framesMissed_ += std::int64_t(slots) - 1;
  }
  lastPts_ = pts;
  VideoFrame frame;
  frame.buffer = BufferRef::retain(buffer);
  frame.caps = CapsRef::retain(caps);
  frame.width = GST_VIDEO_INFO_WIDTH(&info);
  frame.height = GST_VIDEO_INFO_HEIGHT(&info);
  frame.timestamp_ns =
      GST_CLOCK_TIME_IS_VALID(pts) ? std::int64_t(pts + baseTime) : grabThread_.clock().now_ns();
  ++framesCaptured_;
  hub_.publish(frame);
}

}  // namespace engine
