// bench_ndi_moving_picture: something on the screen that changes every 1/60 s, so that the
// benchmark's captured frames differ from each other as a real desktop's do, at a cost to the
// X server and the CPU small next to what is measured.
//
//   DISPLAY=:N bench_ndi_moving_picture      (runs until SIGTERM or SIGINT)
//
// A borderless window covers the screen with a detailed picture (gradients and fine stripes,
// so the encoder has real work), a box moves across it and a row of blocks shows the frame
// number in binary. The picture is the window's background, so the server redraws what the
// box leaves behind without a round trip.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) {
  stopping = 1;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }  // frees its pixels too
};

// Scales an 8-bit component into the visual's mask.
unsigned long channel(unsigned value, unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  int bits = 0;
  for (unsigned long m = mask; m & 1; m >>= 1) ++bits;
  const unsigned long scaled = bits >= 8 ? value << (bits - 8) : value >> (8 - bits);
  return (scaled & mask) << shift;
}

unsigned long pixel(const Visual* v, unsigned r, unsigned g, unsigned b) {
  return channel(r, v->red_mask) | channel(g, v->green_mask) | channel(b, v->blue_mask);
}

}  // namespace

int main() {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "bench_ndi_moving_picture: cannot open display \"%s\"\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 1;
  }
  Display* d = display.get();
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  if (visual->c_class != TrueColor) {
    std::fprintf(stderr, "bench_ndi_moving_picture: the screen is not true colour\n");
    return 1;
  }

  // The picture, drawn once into a pixmap that becomes the window's background.
  const Window root = RootWindow(d, screen);
  const Pixmap background = XCreatePixmap(d, root, unsigned(width), unsigned(height),
                                          unsigned(depth));
  std::unique_ptr<XImage, ImageDestroyer> owned(XCreateImage(
      d, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(width), unsigned(height), 32, 0));
  XImage* image = owned.get();
  if (!image) return 1;
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * height));
  if (!image->data) return 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned stripe = ((x + 2 * y) / 3) % 2 ? 40 : 0;
      const unsigned r = unsigned(x * 255 / width);
      const unsigned g = unsigned(y * 255 / height);
      const unsigned b = (unsigned((x ^ y) & 0xff) + stripe) & 0xff;
      XPutPixel(image, x, y, pixel(visual, r, g, b));
    }
  }
  const GC gc = XCreateGC(d, background, 0, nullptr);
  XPutImage(d, background, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
  owned.reset();

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = background;
  const Window window =
      XCreateWindow(d, root, 0, 0, unsigned(width), unsigned(height), 0, depth, InputOutput,
                    visual, CWOverrideRedirect | CWBackPixmap, &attributes);
  XStoreName(d, window, "bench_ndi_moving_picture");
  XMapRaised(d, window);
  XSync(d, False);

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  const unsigned long white = pixel(visual, 255, 255, 255), black = pixel(visual, 0, 0, 0);
  const unsigned long boxColour = pixel(visual, 250, 200, 30);
  constexpr int kBox = 160, kBlock = 24, kBits = 24;
  int lastX = -1, lastY = -1;
  constexpr auto kFrame = std::chrono::nanoseconds(1000000000L / 60);
  auto due = std::chrono::steady_clock::now();
  for (unsigned long frame = 0; !stopping; ++frame) {
    // A box that bounces along a diagonal path, and the frame number in blocks at the top.
    const int spanX = width - kBox, spanY = height - kBox - 2 * kBlock;
    const int px = int((frame * 7) % unsigned(2 * spanX)), py = int((frame * 5) % unsigned(2 * spanY));
    const int x = px < spanX ? px : 2 * spanX - px;
    const int y = 2 * kBlock + (py < spanY ? py : 2 * spanY - py);
    if (lastX >= 0) XClearArea(d, window, lastX, lastY, kBox, kBox, False);
    XSetForeground(d, gc, boxColour);
    XFillRectangle(d, window, gc, x, y, kBox, kBox);
    for (int bit = 0; bit < kBits; ++bit) {
      XSetForeground(d, gc, (frame >> (kBits - 1 - bit)) & 1 ? white : black);
      XFillRectangle(d, window, gc, bit * kBlock, 0, kBlock, kBlock);
    }
    XFlush(d);
    lastX = x;
    lastY = y;
    due += kFrame;
    std::this_thread::sleep_until(due);
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, window);
  XFreePixmap(d, background);
  return 0;
}
