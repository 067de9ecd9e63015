/*
 * Draws a synthetic 4:2:2 picture whose background is computed once, in the constructor. draw
 * copies that background into working planes, stamps a box that moves with the frame number, and
 * writes the number itself as a row of 16 by 16 black or white blocks at the top left. It then
 * returns a view of the working planes. drawCopy and videoFrame copy those planes into one shared
 * buffer that a sender can hold on to. readNumber reads the blocks back by sampling the centre of
 * each one.
 */
#include "engine/ndi/test_pattern.h"

#include <algorithm>
#include <cstring>

namespace ndi {
namespace {

struct Yuv {
  std::uint8_t y, u, v;
};

// 100 % bars in BT.709, limited range, as HD pictures are coded: white, yellow, cyan, green,
// magenta, red, blue, black.
constexpr Yuv kBars[] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16}, {173, 42, 26},
                         {78, 214, 230},  {63, 102, 240}, {32, 240, 118}, {16, 128, 128}};

}  // namespace

// Chroma planes are full height and half width, rounded up, so a width of 5 gives 3 chroma samples
// per row. Every max(1, ...) keeps pictures zero or one pixel wide from dividing by zero.
TestPattern::TestPattern(int width, int height)
    : width_(width), height_(height), chromaWidth_((width + 1) / 2) {
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width_ : chromaWidth_;
    background_[p].resize(std::size_t(w) * height_);
    planes_[p].resize(background_[p].size());
  }
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      Yuv c;
      if (y < height_ / 2) {
        // Eight equal bars: at 1920 wide, x = 240 gives 240 * 8 / 1920 = 1, which is yellow.
        c = kBars[std::min(7, x * 8 / std::max(1, width_))];
      } else if (y < height_ * 3 / 4) {
        // Luma ramp left to right, chroma ramps against it.
        c = {std::uint8_t(16 + 219 * x / std::max(1, width_ - 1)),
             std::uint8_t(16 + 224 * y / std::max(1, height_)),
             std::uint8_t(240 - 224 * x / std::max(1, width_))};
      } else {
        // Fine detail: two-pixel stripes and a checkerboard, as text on a screen would give.
        const bool on = x < width_ / 2 ? (x / 2) % 2 == 0 : ((x / 4) + (y / 4)) % 2 == 0;
        c = on ? Yuv{200, 128, 128} : Yuv{60, 128, 128};
      }
      background_[0][std::size_t(y) * width_ + x] = c.y;
      // Each chroma sample takes the colour of the even pixel of its pair, and the odd pixel's
      // chroma is not used. With an odd width, the last column is even and fills the extra chroma
      // sample.
      if (x % 2 == 0) {
        background_[1][std::size_t(y) * chromaWidth_ + x / 2] = c.u;
        background_[2][std::size_t(y) * chromaWidth_ + x / 2] = c.v;
      }
    }
  }
}

Picture422 TestPattern::draw(std::uint32_t number) {
  for (int p = 0; p < 3; ++p) planes_[p] = background_[p];
  // A box that crosses the picture every 120 frames, so consecutive frames differ.
  const int box = std::max(2, height_ / 8) & ~1;
  const int travel = std::max(1, width_ - box);
  const int left = int(number % 120) * travel / 120 & ~1;
  const int top = height_ / 2 - box / 2;
  for (int y = std::max(0, top); y < std::min(height_, top + box); ++y) {
    for (int x = left; x < std::min(width_, left + box); ++x) {
      planes_[0][std::size_t(y) * width_ + x] = 180;
      planes_[1][std::size_t(y) * chromaWidth_ + x / 2] = 60;
      planes_[2][std::size_t(y) * chromaWidth_ + x / 2] = 200;
    }
  }
  // Only the low kNumberBits bits are written, most significant leftmost, so frame 65536 reads
  // back as 0. The blocks are drawn after the box, so they win where the two overlap, and their
  // chroma is set to neutral 128.
  if (width_ >= kNumberBits * kNumberBlock && height_ >= kNumberBlock) {
    for (int bit = 0; bit < kNumberBits; ++bit) {
      const bool one = (number >> (kNumberBits - 1 - bit)) & 1;
      for (int y = 0; y < kNumberBlock; ++y) {
        std::uint8_t* row = planes_[0].data() + std::size_t(y) * width_ + bit * kNumberBlock;
        std::memset(row, one ? 235 : 16, kNumberBlock);
        for (int p = 1; p < 3; ++p) {
          std::memset(planes_[p].data() + std::size_t(y) * chromaWidth_ + bit * kNumberBlock / 2,
                      128, kNumberBlock / 2);
        }
      }
    }
  }
  Picture422 picture;
  picture.width = width_;
  picture.height = height_;
  for (int p = 0; p < 3; ++p) {
    picture.planes[p] = planes_[p].data();
    picture.strides[p] = p == 0 ? width_ : chromaWidth_;
  }
  return picture;
}

// Y, U and V lie one after another in one vector. The strides from draw still hold because each
// plane is packed at its own width.
std::shared_ptr<const std::vector<std::uint8_t>> TestPattern::drawCopy(std::uint32_t number,
                                                                       Picture422* picture) {
  const Picture422 drawn = draw(number);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  pixels->reserve(planes_[0].size() + planes_[1].size() + planes_[2].size());
  for (int p = 0; p < 3; ++p) pixels->insert(pixels->end(), planes_[p].begin(), planes_[p].end());
  *picture = drawn;
  picture->planes[0] = pixels->data();
  picture->planes[1] = picture->planes[0] + planes_[0].size();
  picture->planes[2] = picture->planes[1] + planes_[1].size();
  return pixels;
}

VideoFrame TestPattern::videoFrame(std::uint32_t number, std::int64_t timestamp_100ns) {
  Picture422 picture;
  VideoFrame frame;
  frame.owner = drawCopy(number, &picture);
  frame.width = picture.width;
  frame.height = picture.height;
  for (int p = 0; p < 3; ++p) {
    frame.planes[p] = picture.planes[p];
    frame.strides[p] = picture.strides[p];
  }
  frame.timestamp_100ns = timestamp_100ns;
  return frame;
}

std::optional<std::uint32_t> TestPattern::readNumber(const std::uint8_t* luma, int stride,
                                                     int width, int height) {
  if (width < kNumberBits * kNumberBlock || height < kNumberBlock) return std::nullopt;
  std::uint32_t number = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    // The centre of the block, away from the edges where compression rings.
    const int centre =
        luma[std::size_t(kNumberBlock / 2) * stride + bit * kNumberBlock + kNumberBlock / 2];
    // Written blocks are 16 or 235. A centre strictly between 90 and 160 counts as neither, so a
    // damaged or foreign picture yields nullopt rather than a wrong number.
    if (centre > 90 && centre < 160) return std::nullopt;
    number = number << 1 | (centre >= 160 ? 1u : 0u);
  }
  return number;
}

}  // namespace ndi
