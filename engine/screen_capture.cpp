/*
 * Grabs one monitor of the X display as BGRx frames at a fixed rate and publishes them to a
 * FrameHub. A Grabber owns its own X connection and reads the monitor through a shared-memory
 * image when a first probe read succeeds, or through XGetImage otherwise. start opens the Grabber,
 * builds an appsrc-to-appsink pipeline, plays it and only then launches the grab thread, which
 * reads a frame each period, draws the pointer, stamps it against the pipeline's base time and
 * pushes it into appsrc. The appsink callback publishes each sample and counts missed slots. stop
 * must stop and join that thread before the pipeline and Grabber are torn down, since the thread
 * uses both.
 */
#include "engine/screen_capture.h"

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

#include "engine/log.h"
#include "engine/pipeline.h"

namespace engine {

namespace {

// Blends a disc (filled) or ring (outline) of `color` (0xRRGGBB) at 50% into a BGRx picture.
void blendCircle(guint8* pixels, int stride, int width, int height, int cx, int cy, int radius,
                 int thickness, std::uint32_t color) {
  // A pixel is painted when inner <= d2 <= r2, both squared distances; with thickness 0 inner is
  // -1, so the whole disc passes, while radius 32 and thickness 5 give 729..1024, a ring 5 pixels
  // wide.
  const int r2 = radius * radius;
  const int inner = thickness > 0 ? (radius - thickness) * (radius - thickness) : -1;
  const int b = color & 0xFF, g = (color >> 8) & 0xFF, r = (color >> 16) & 0xFF;
  // The bounds clip the circle's box to the picture, so a pointer near an edge draws only its
  // visible part.
  for (int y = std::max(0, cy - radius); y < std::min(height, cy + radius + 1); ++y) {
    guint8* row = pixels + std::ptrdiff_t(y) * stride;
    for (int x = std::max(0, cx - radius); x < std::min(width, cx + radius + 1); ++x) {
      int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > r2 || d2 < inner) continue;
      guint8* p = row + x * 4;
      // Each channel becomes the average of pixel and colour, e.g. blue 100 with colour blue 32
      // gives 66; the padding byte 3 is left as it is.
      p[0] = guint8((p[0] + b) / 2);
      p[1] = guint8((p[1] + g) / 2);
      p[2] = guint8((p[2] + r) / 2);
    }
  }
}

// Whether an image's pixels are, in memory, the BGRx frames we publish. True of every 24- and
// 32-bit TrueColor visual a little-endian X server offers.
bool isBgrx(const XImage* image) {
  // The bytes_per_line check guarantees each row holds the width * 4 bytes copyRows reads from it.
  return image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
         image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
         image->byte_order == LSBFirst && image->bytes_per_line >= image->width * 4;
}

// Packs rows tightly at width * 4 bytes, dropping any padding past that, which is the stride
// drawPointer and the caps assume.
void copyRows(const XImage* image, guint8* out, int width, int height) {
  const std::size_t row = std::size_t(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(out + row * std::size_t(y), image->data + std::ptrdiff_t(y) * image->bytes_per_line,
                row);
}

}  // namespace

// The grab's own X connection and, where the server shares memory with us, the shared image the
// server writes the monitor's pixels into.
class ScreenCapture::Grabber {
 public:
  // Returns null with *why set when the display cannot be opened or neither way of reading works.
  static std::unique_ptr<Grabber> open(const Monitor& monitor, std::string* why) {
    std::unique_ptr<Grabber> g(new Grabber);
    g->monitor_ = monitor;
    g->display_ = openDisplay();
    if (!g->display_) {
      *why = "cannot open the X display";
      return nullptr;
    }
    Display* d = g->display_.get();
    int event, error;
    // Without XFixes drawPointer skips the pointer's image but still draws the highlight and click
    // ring.
    g->xfixes_ = XFixesQueryExtension(d, &event, &error);
    g->attachSharedImage();
    // A first read proves the way chosen works; shared memory fails on a server elsewhere.
    std::vector<guint8> probe(std::size_t(monitor.width) * monitor.height * 4);
    // A failed shared read drops back to XGetImage; the next check then probes that way, and its
    // *why is the one returned.
    if (g->shmImage_ && !g->read(probe.data(), why)) {
      log::debug("capture: shared memory does not work here (%s), reading with XGetImage",
                 why->c_str());
      g->detachSharedImage();
    }
    if (!g->shmImage_ && !g->read(probe.data(), why)) return nullptr;
    return g;
  }

  // The destructor body runs before display_ is destroyed, so the detach still has its connection.
  ~Grabber() { detachSharedImage(); }

  bool sharedMemory() const { return shmImage_ != nullptr; }

  // The monitor's pixels now, as BGRx rows of width * 4 bytes, into `out`.
  bool read(guint8* out, std::string* why) {
    Display* d = display_.get();
    const Monitor& m = monitor_;
    if (shmImage_) {
      if (!XShmGetImage(d, DefaultRootWindow(d), shmImage_, m.x, m.y, AllPlanes)) {
        *why = "the X server gave no picture of " + geometryText(m);
        return false;
      }
      copyRows(shmImage_, out, m.width, m.height);
      return true;
    }
    XImage* image = XGetImage(d, DefaultRootWindow(d), m.x, m.y, unsigned(m.width),
                              unsigned(m.height), AllPlanes, ZPixmap);
    if (!image) {
      *why = "the X server gave no picture of " + geometryText(m);
      return false;
    }
    // Each XGetImage result is a new image, so its layout is checked on every frame.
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
    // The cursor goes first so the highlight and ring blend over it.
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
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY,
                       &mask))
      return;
    // Root coordinates made monitor-relative: pointer at x 1300 on a monitor at x 1280 gives 20;
    // points off the monitor are clipped by blendCircle.
    int x = rootX - m.x, y = rootY - m.y;
    if (highlight) blendCircle(pixels, stride, m.width, m.height, x, y, 24, 0, 0xFFE000);
    // Any of the first three buttons counts as a click.
    bool pressed = mask & (Button1Mask | Button2Mask | Button3Mask);
    if (clicks && pressed) blendCircle(pixels, stride, m.width, m.height, x, y, 32, 5, 0xFF2020);
  }

 private:
  Grabber() = default;

  void attachSharedImage() {
    Display* d = display_.get();
    if (!XShmQueryExtension(d)) return;
    int screen = DefaultScreen(d);
    // The image is created without memory and rejected unless BGRx, leaving shmImage_ null so
    // XGetImage is used.
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm_, unsigned(monitor_.width),
                                    unsigned(monitor_.height));
    if (!image) return;
    if (!isBgrx(image)) {
      XDestroyImage(image);
      return;
    }
    // The segment covers bytes_per_line * height, the padded rows the server writes.
    shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return;
    }
    // shmat reports failure as (char*)-1; the segment is then removed at once.
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return;
    }
    image->data = shm_.shmaddr;
    shm_.readOnly = False;
    XShmAttach(d, &shm_);
    // XSync makes the server handle the attach before the segment is marked for removal below.
    XSync(d, False);
    // Marked for removal now, so that it goes with the last detach even if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shmImage_ = image;
  }

  void detachSharedImage() {
    if (!shmImage_) return;
    // Detaching and syncing first stops the server using the memory before shmdt unmaps it.
    XShmDetach(display_.get(), &shm_);
    XSync(display_.get(), False);
    shmImage_->data = nullptr;  // the segment is not XDestroyImage's to free
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    shmdt(shm_.shmaddr);
  }

  // The cursor's pixels are premultiplied ARGB, one per unsigned long.
  void compositeCursor(guint8* pixels, int stride, const XFixesCursorImage& c) {
    // The cursor's top-left on the monitor: hot spot at root x 1300 with xhot 4 on a monitor at x
    // 1280 gives left 16.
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
          // Premultiplied source is added directly over the attenuated pixel; k = 0 is blue,
          // matching BGRx byte 0. Alpha 128, source 128 over 200 gives 128 + 100 = 228, clamped at
          // 255.
          unsigned src = (argb >> (8 * k)) & 0xFF;
          p[k] = guint8(std::min(255u, src + (p[k] * (255 - a) + 127) / 255));
        }
      }
    }
  }

  DisplayHandle display_;
  Monitor monitor_;
  bool xfixes_ = false;
  XImage* shmImage_ = nullptr;
  XShmSegmentInfo shm_{};
};

ScreenCapture::ScreenCapture(FrameHub& hub) : hub_(hub) {}

ScreenCapture::~ScreenCapture() { stop(); }

bool ScreenCapture::start(const CaptureConfig& config, std::string* why) {
  // The old thread and pipeline go first; config_ is kept even when this start then fails.
  stop();
  config_ = config;
  showPointer_ = config.showPointer;
  highlight_ = config.highlightPointer;
  clicks_ = config.showClicks;
  const Monitor& m = config.monitor;
  // framesPerSecond is a divisor in grabLoop, so zero or less is refused here.
  if (m.width <= 0 || m.height <= 0 || config.framesPerSecond <= 0) {
    *why = "nothing to capture";
    return false;
  }

  auto grabber = Grabber::open(m, why);
  if (!grabber) return false;

  // The sink does not wait for a first frame to start (async=false): frames come only from the
  // grab thread, which starts once the pipeline plays and its base time is known.
  char description[256];
  // do-timestamp is off because grabLoop sets PTS itself; block=false keeps pushes from stalling
  // the grab thread; the sink keeps at most two samples, dropping older ones.
  std::snprintf(description, sizeof description,
                "appsrc name=grab is-live=true format=time do-timestamp=false max-bytes=0 "
                "block=false ! appsink name=out max-buffers=2 drop=true sync=false async=false "
                "enable-last-sample=false");
  auto pipeline = makePipeline(description, "lumavex-capture", why);
  if (!pipeline) return false;
  auto source = child(pipeline, "grab");
  auto sink = child(pipeline, "out");
  // Caps describe exactly what the Grabber writes; publish reads the frame rate back from them.
  CapsRef caps = CapsRef::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, m.width, "height",
      G_TYPE_INT, m.height, "framerate", GST_TYPE_FRACTION, config.framesPerSecond, 1,
      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  gst_app_src_set_caps(GST_APP_SRC(source.get()), caps.get());

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &ScreenCapture::onSample;
  // Cleared so the first sample of this run counts no gap against the previous run.
  lastPts_ = GST_CLOCK_TIME_NONE;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);

  // Members are assigned only after play succeeds, so a failure leaves running() false.
  if (!play(pipeline, why)) return false;
  // Read after play; the grab thread stamps frames relative to it.
  GstClockTime baseTime = gst_element_get_base_time(pipeline.get());
  pipeline_ = std::move(pipeline);
  appsrc_ = std::move(source);
  grabber_ = std::move(grabber);
  {
    std::lock_guard lock(mutex_);
    // Cleared before the thread starts, or a previous stop would end the new thread at once.
    stopping_ = false;
    error_.clear();
  }
  grabThread_ = std::thread([this, baseTime] {
    pthread_setname_np(pthread_self(), "lvx-src-grab");
    grabLoop(baseTime);
  });
  log::debug("capturing %s (%s) at %d fps with %s", m.name.c_str(), geometryText(m).c_str(),
             config.framesPerSecond, grabber_->sharedMemory() ? "XShm" : "XGetImage");
  return true;
}

void ScreenCapture::stop() {
  // stopping_ is set under the lock so the waiting predicate sees it; joining comes before
  // teardown because the thread uses appsrc_ and grabber_.
  if (grabThread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    grabThread_.join();
  }
  if (pipeline_) {
    shutDown(pipeline_);
    pipeline_.reset();
  }
  appsrc_.reset();
  grabber_.reset();
}

// grabLoop reads the three flags on each frame, so changes apply from the next frame without a
// restart.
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
    // The grab thread's error is handed out once and cleared; only without one is the pipeline
    // asked.
    if (!error_.empty()) return std::exchange(error_, std::string());
  }
  return pipeline_ ? pipelineError(pipeline_) : std::nullopt;
}

void ScreenCapture::fail(std::string why) {
  std::lock_guard lock(mutex_);
  // Only the first error is kept until takeError takes it.
  if (error_.empty()) error_ = std::move(why);
}

void ScreenCapture::grabLoop(GstClockTime baseTime) {
  using Clock = std::chrono::steady_clock;
  // Integer division: 60 fps gives 16,666,666 ns.
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / config_.framesPerSecond);
  const Monitor& m = config_.monitor;
  const gsize size = gsize(m.width) * gsize(m.height) * 4;
  GstAppSrc* appsrc = GST_APP_SRC(appsrc_.get());
  auto next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // wait_until returns the predicate, true only when stop asked, so stop can cut the sleep
      // short.
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    // Woken a whole slot or more late: those slots are gone (the timestamps' gaps count them).
    auto late = Clock::now() - next;
    // At 60 fps, waking 40 ms late skips 2 slots and adds one more period, putting next 10 ms
    // ahead instead of in the past.
    if (late >= period) next += (late / period) * period;
    next += period;

    // With enough buffers already queued the slot is skipped and counted, so the queue stays
    // bounded.
    if (gst_app_src_get_current_level_buffers(appsrc) >= kQueuedFrames) {
      ++framesDropped_;
      continue;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    // Taken before the read so the stamp marks when the grab began.
    GstClockTime at = GstClockTime(monotonicNow_ns());
    bool ok;
    std::string why;
    {
      // The map's scope ends before the buffer is pushed or released.
      BufferMap map(buffer, GST_MAP_WRITE);
      ok = map && grabber_->read(map.data(), &why);
      if (ok) grabber_->drawPointer(map.data(), showPointer_, highlight_, clicks_);
    }
    if (!ok) {
      gst_buffer_unref(buffer);
      fail(why.empty() ? "cannot map a frame" : why);
      return;  // the control thread restarts the capture, with the monitors as they are now
    }
    // Running time relative to the base time, clamped to 0 for a frame stamped before it.
    GST_BUFFER_PTS(buffer) = at > baseTime ? at - baseTime : 0;
    GST_BUFFER_DURATION(buffer) = GstClockTime(period.count());
    gst_app_src_push_buffer(appsrc, buffer);  // takes the buffer
  }
}

GstFlowReturn ScreenCapture::onSample(GstAppSink* appsink, gpointer self) {
  // Runs on the sink's streaming thread; returns OK even when nothing is pulled, so the pipeline
  // keeps going.
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  if (sample) static_cast<ScreenCapture*>(self)->publish(sample.get(), gst_element_get_base_time(GST_ELEMENT(appsink)));
  return GST_FLOW_OK;
}

void ScreenCapture::publish(GstSample* sample, GstClockTime baseTime) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return;
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  // Only forward gaps count: at 60 fps a 50 ms gap is 3 slots, so 2 are missed.
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(lastPts_) && pts > lastPts_) {
    // Period from the caps' rate, 1e9 / N * D nanoseconds.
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
  // Adding the base time back puts the stamp on the clock grabLoop read; without a PTS the current
  // time is used.
  frame.timestamp_ns = GST_CLOCK_TIME_IS_VALID(pts)
                           ? std::int64_t(pts + baseTime)
                           : monotonicNow_ns();
  ++framesCaptured_;
  hub_.publish(frame);
}

}  // namespace engine
