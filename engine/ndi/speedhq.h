// SpeedHQ through libavcodec: the encoder the sender runs once per frame, whatever the number
// of receivers, and the decoder the receiver uses. Pictures are 8-bit planar 4:2:2 ("SHQ2").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/ndi/handles.h"

namespace ndi {

// 8-bit planar 4:2:2 (Y, U, V; chroma planes (width + 1) / 2 wide), not owned.
struct Picture422 {
  int width = 0;
  int height = 0;
  const std::uint8_t* planes[3] = {};
  int strides[3] = {};
};

// libavcodec's SpeedHQ decoder refuses widths that are not a multiple of 8, and newer
// versions read a width of 8 mod 16 as a picture with a special 8-pixel border column,
// which its encoder does not write. A multiple of 16 is the only width every decoder reads
// the same way, so narrower pictures are padded by repeating their last column, and the
// video header carries the padded width: the official receiver lays out macroblocks by the
// header's width, so a 1366-wide header over 1376 coded columns comes out sheared there.
// Heights need no padding.
int codedWidth(int width);

// libavcodec's decoder reads no picture of fewer than three rows of 16-line macroblocks.
inline constexpr int kMinHeight = 33;

class SpeedHqEncoder {
 public:
  SpeedHqEncoder();
  // Encodes one picture. `owner` keeps the pixels alive while libavcodec holds them, so a
  // picture whose width is already coded is not copied. Null with `error` on failure.
  // Reopens the codec when the size changes. Not thread-safe: one encoding thread.
  AvPacketPtr encode(const Picture422& picture, std::shared_ptr<const void> owner,
                     std::string* error);

  // Pictures are encoded at the finest quantiser, 2, as long as they fit a budget of
  // kBudgetBitsPerPixel: about 150 Mbit/s at 1080p60, what a full-bandwidth NDI stream of that
  // format uses at most, so a few receivers still share a gigabit network. Pictures smaller
  // than 720p get 720p's budget: they cannot flood a network. A picture over the budget makes
  // the next ones coarser, one or two steps a frame up to 31; pictures well under it make them
  // finer again, a step a frame. Text and ordinary desktops stay at 2. A new size starts at 2.
  static constexpr double kBudgetBitsPerPixel = 1.2;
  static constexpr int kBudgetLeastPixels = 1280 * 720;
  // The budget of one picture of `pixels` (coded width times height), in bytes.
  static double budgetBytes(int pixels);
  static constexpr int kFinestQuantiser = 2;
  static constexpr int kCoarsestQuantiser = 31;
  // The quantiser the next picture gets.
  int quantiser() const { return quantiser_; }

 private:
  bool open(int width, int height, std::string* error);
  AvFramePtr wrap(const Picture422& picture, std::shared_ptr<const void> owner);
  AvFramePtr padded(const Picture422& picture, int coded);
  void keepToBudget(std::size_t bytes, int pixels);

  AvCodecContextPtr context_;
  AvPacketPtr packet_;
  AvFramePtr padFrame_;  // reused while libavcodec does not hold it
  std::int64_t pts_ = 0;
  int quantiser_ = kFinestQuantiser;
};

class SpeedHqDecoder {
 public:
  SpeedHqDecoder();
  // Decodes one payload of a video message. The frame belongs to the decoder and stays
  // valid until the next call. Null with `error` for unknown FourCCs or damaged pictures.
  const AVFrame* decode(std::uint32_t fourcc, int width, int height,
                        std::span<const std::uint8_t> payload, std::string* error);

 private:
  AvCodecContextPtr context_;
  AvPacketPtr packet_;
  AvFramePtr frame_;
  std::uint32_t fourcc_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// The text of a libav error code.
std::string avErrorText(int code);

}  // namespace ndi
