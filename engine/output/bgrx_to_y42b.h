// Screen pictures (BGRx) to the NDI sender's 4:2:2 planes (Y42B), BT.709 limited range, at the
// same size. The general converter spends about three times as long on this one case, which
// every NDI frame of a capture goes through; here it is one pass over the picture in integer
// arithmetic the compiler vectorises.
//
// Each luma sample comes from its own pixel; each chroma sample from the average of the pixel
// pair it covers (a last, unpaired pixel of an odd width stands alone). Rounding is to nearest.
#pragma once

#include <cstdint>

namespace engine {

struct Y42bPlanes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  int yStride;
  int uStride;
  int vStride;
};

// Converts `rows` rows of `width` pixels.
void bgrxToY42b(const std::uint8_t* bgrx, int stride, int width, int rows, const Y42bPlanes& out);

// Registers the "lvxbgrxtoy42b" element (BGRx in, Y42B out, same size, rate and aspect) with
// GStreamer for this process. Call after GStreamer started; later calls do nothing. False when
// GStreamer refused it.
bool registerBgrxToY42bElement();

}  // namespace engine
