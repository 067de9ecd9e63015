// Checks a picture that the official receiver saved from lumavex-send-pattern against the test
// pattern itself: reads the frame number from the blocks at the top left, draws that frame,
// and compares. The official runtime hands out RGB, so the pattern's 4:2:2 planes are turned
// into RGB here the way the runtime turns a 1080p picture: BT.709, limited range.
//
//   interop_pattern_picture_check [--source-width W] MIN_PSNR_DB FILE.ppm
//
// --source-width: the pattern was W pixels wide and arrives 16-pixel aligned, its last column
// repeated to the right; the picture must be exactly that, not sheared or scaled.
//
// Prints one line of key=value pairs; exits 1 when the picture is not the pattern's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/ndi/test_pattern.h"

namespace {

struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // RGB, rows top to bottom
  const unsigned char* at(int x, int y) const {
    return pixels.data() + (std::size_t(y) * width + x) * 3;
  }
};

std::optional<Rgb> readPpm(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  int maximum = 0;
  Rgb picture;
  if (!(file >> magic >> picture.width >> picture.height >> maximum) || magic != "P6" ||
      maximum != 255 || picture.width <= 0 || picture.height <= 0) {
    return std::nullopt;
  }
  file.get();  // the one blank after the header
  picture.pixels.resize(std::size_t(picture.width) * picture.height * 3);
  if (!file.read(reinterpret_cast<char*>(picture.pixels.data()),
                 std::streamsize(picture.pixels.size()))) {
    return std::nullopt;
  }
  return picture;
}

unsigned char clampByte(double v) {
  return static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

// BT.709 limited range to full-range RGB.
void toRgb(int y, int u, int v, unsigned char out[3]) {
  const double luma = (y - 16) * 255.0 / 219.0;
  const double cb = (u - 128) * 255.0 / 224.0, cr = (v - 128) * 255.0 / 224.0;
  out[0] = clampByte(luma + 1.5748 * cr);
  out[1] = clampByte(luma - 0.1873 * cb - 0.4681 * cr);
  out[2] = clampByte(luma + 1.8556 * cb);
}

}  // namespace

int main(int argc, char** argv) {
  int sourceWidth = 0;
  if (argc == 5 && std::string(argv[1]) == "--source-width") {
    sourceWidth = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || sourceWidth < 0) {
    std::fprintf(stderr,
                 "usage: interop_pattern_picture_check [--source-width W] MIN_PSNR_DB FILE.ppm\n");
    return 2;
  }
  const double minPsnr = std::atof(argv[1]);
  const std::optional<Rgb> got = readPpm(argv[2]);
  if (!got) {
    std::fprintf(stderr, "pattern_picture_check: %s is not a binary 8-bit PPM\n", argv[2]);
    return 1;
  }
  if (sourceWidth == 0) sourceWidth = got->width;
  if (sourceWidth > got->width) {
    std::fprintf(stderr, "pattern_picture_check: the picture is %d wide, narrower than %d\n",
                 got->width, sourceWidth);
    return 1;
  }
  // The number blocks are black or white, so green alone is their luma.
  std::vector<unsigned char> luma(std::size_t(got->width) * got->height);
  for (int y = 0; y < got->height; ++y) {
    for (int x = 0; x < got->width; ++x) luma[std::size_t(y) * got->width + x] = got->at(x, y)[1];
  }
  const std::optional<std::uint32_t> number =
      ndi::TestPattern::readNumber(luma.data(), got->width, got->width, got->height);
  if (!number) {
    std::printf("picture size=%dx%d frame=unreadable\n", got->width, got->height);
    std::fprintf(stderr, "pattern_picture_check: no frame number in the picture's top left\n");
    return 1;
  }

  ndi::TestPattern pattern(sourceWidth, got->height);
  const ndi::Picture422 sent = pattern.draw(*number);
  double squares = 0;
  for (int y = 0; y < got->height; ++y) {
    for (int x = 0; x < got->width; ++x) {
      const int sx = std::min(x, sourceWidth - 1);  // the alignment repeats the last column
      unsigned char want[3];
      toRgb(sent.planes[0][std::size_t(y) * sent.strides[0] + sx],
            sent.planes[1][std::size_t(y) * sent.strides[1] + sx / 2],
            sent.planes[2][std::size_t(y) * sent.strides[2] + sx / 2], want);
      const unsigned char* have = got->at(x, y);
      for (int c = 0; c < 3; ++c) squares += double(want[c] - have[c]) * (want[c] - have[c]);
    }
  }
  const double mse = squares / (double(got->width) * got->height * 3);
  const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;

  // The bars on their own, where a wrong colour matrix or swapped channels would show first:
  // the mean of a patch in the middle of each bar, away from the moving box.
  int barsError = 0;
  for (int bar = 0; bar < 8; ++bar) {
    const int cx = bar * sourceWidth / 8 + sourceWidth / 16, cy = got->height / 4;
    const int r = std::max(1, sourceWidth / 64);
    for (int c = 0; c < 3; ++c) {
      double have = 0, want = 0;
      int n = 0;
      for (int y = cy - r; y < cy + r; ++y) {
        for (int x = cx - r; x < cx + r; ++x) {
          unsigned char rgb[3];
          toRgb(sent.planes[0][std::size_t(y) * sent.strides[0] + x],
                sent.planes[1][std::size_t(y) * sent.strides[1] + x / 2],
                sent.planes[2][std::size_t(y) * sent.strides[2] + x / 2], rgb);
          want += rgb[c];
          have += got->at(x, y)[c];
          ++n;
        }
      }
      barsError = std::max(barsError, int(std::lround(std::fabs(have - want) / n)));
    }
  }
  constexpr int kBarsTolerance = 8;
  const bool ok = psnr >= minPsnr && barsError <= kBarsTolerance;
  std::printf("picture size=%dx%d frame=%u psnr_db=%.1f bars_max_error=%d %s\n", got->width,
              got->height, *number, psnr, barsError, ok ? "ok" : "differs");
  if (!ok) {
    std::fprintf(stderr,
                 "pattern_picture_check: the picture is not frame %u of the pattern (PSNR %.1f dB, "
                 "wanted %.1f; bars off by up to %d, allowed %d)\n",
                 *number, psnr, minPsnr, barsError, kBarsTolerance);
  }
  return ok ? 0 : 1;
}
