// Compares a decoded picture with the one that was sent, as PSNR over all three planes.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/ndi/speedhq.h"

namespace ndi::test {

// PSNR in dB of `decoded` against `sent` over sent's area (padding columns excluded).
inline double psnr(const Picture422& sent, const std::uint8_t* const decoded[3],
                   const int decodedStrides[3]) {
  double squares = 0;
  std::int64_t count = 0;
  for (int p = 0; p < 3; ++p) {
    const int width = p == 0 ? sent.width : (sent.width + 1) / 2;
    for (int y = 0; y < sent.height; ++y) {
      const std::uint8_t* a = sent.planes[p] + std::ptrdiff_t(y) * sent.strides[p];
      const std::uint8_t* b = decoded[p] + std::ptrdiff_t(y) * decodedStrides[p];
      for (int x = 0; x < width; ++x) {
        const double d = double(a[x]) - double(b[x]);
        squares += d * d;
      }
      count += width;
    }
  }
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (squares / double(count)));
}

inline double psnr(const Picture422& sent, const AVFrame& decoded) {
  const std::uint8_t* planes[3] = {decoded.data[0], decoded.data[1], decoded.data[2]};
  const int strides[3] = {decoded.linesize[0], decoded.linesize[1], decoded.linesize[2]};
  return psnr(sent, planes, strides);
}

}  // namespace ndi::test
