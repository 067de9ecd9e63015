// A moving test picture in planar 4:2:2 for tests, benchmarks and the pattern tool: colour
// bars, ramps, fine detail, a moving box, and the frame number written as a row of black and
// white blocks, so that whoever receives a frame can tell which one it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ndi/sender.h"
#include "engine/ndi/speedhq.h"

namespace ndi {

class TestPattern {
 public:
  static constexpr int kNumberBits = 16;
  static constexpr int kNumberBlock = 16;  // pixels per bit, both ways

  TestPattern(int width, int height);
  // Draws frame `number` and returns a view of it, valid until the next call.
  Picture422 draw(std::uint32_t number);
  // Draws frame `number` into pixels of its own, for a sender that may still read them
  // while the next frame is drawn; `picture` views them.
  std::shared_ptr<const std::vector<std::uint8_t>> drawCopy(std::uint32_t number,
                                                            Picture422* picture);
  // The same, as a frame for Sender::sendVideo at 60 fps.
  VideoFrame videoFrame(std::uint32_t number, std::int64_t timestamp_100ns);

  // The frame number written into a decoded picture (8-bit luma plane); nullopt when the
  // picture is too small or the blocks are not clearly black or white.
  static std::optional<std::uint32_t> readNumber(const std::uint8_t* luma, int stride, int width,
                                                 int height);

 private:
  int width_;
  int height_;
  int chromaWidth_;
  std::vector<std::uint8_t> planes_[3];
  std::vector<std::uint8_t> background_[3];
};

}  // namespace ndi
