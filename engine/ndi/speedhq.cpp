/*
 * Drives libavcodec's SpeedHQ encoder and decoder for planar 4:2:2 pictures. encode() checks the
 * picture and reopens its context whenever the coded width (the width rounded up to 16) or the
 * height changes. If the width is already a multiple of 16, it wraps the caller's planes without
 * copying; otherwise it copies them into a reused, edge-padded frame. Each call sends one frame
 * and receives one packet, at a fixed quantiser that keepToBudget() then moves toward a byte
 * budget for the next frame. The decoder reopens when the fourcc or size changes, copies each
 * payload into a padded packet, and returns its own frame trimmed to the shown width. The next
 * call reuses that frame.
 */
#include "engine/ndi/speedhq.h"

#include "engine/ndi/wire.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
}

namespace ndi {
namespace {

// Runs when libavcodec drops the last reference to a wrapped frame's buffer. It deletes the heap
// copy of the owner made in wrap(), which releases the caller's pixels.
void releaseOwner(void* opaque, std::uint8_t*) {
  delete static_cast<std::shared_ptr<const void>*>(opaque);
}

}  // namespace

std::string avErrorText(int code) {
  // The buffer is zeroed, so the text stays terminated even if av_strerror writes nothing.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Rounds up to a whole 16-pixel macroblock: 1918 gives 1920, and 1920 stays 1920.
int codedWidth(int width) {
  return (width + 15) & ~15;
}

// The allocation may fail here; encode() allocates again when the packet is missing.
SpeedHqEncoder::SpeedHqEncoder() : packet_(av_packet_alloc()) {}

bool SpeedHqEncoder::open(int width, int height, std::string* error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_SPEEDHQ);
  if (codec == nullptr) {
    *error = "this libavcodec has no SpeedHQ encoder";
    return false;
  }
  AvCodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    *error = "out of memory for the SpeedHQ encoder";
    return false;
  }
  // The width passed in is already the coded width.
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV422P;
  context->time_base = {1, 60};  // intra-only: the time base does not change the pictures
  // A fixed quantiser, which libavcodec takes from each frame's quality.
  context->flags |= AV_CODEC_FLAG_QSCALE;
  const int result = avcodec_open2(context.get(), codec, nullptr);
  if (result < 0) {
    *error = "cannot open the SpeedHQ encoder for " + std::to_string(width) + "x" +
             std::to_string(height) + ": " + avErrorText(result);
    return false;
  }
  context_ = std::move(context);
  // The pad frame was sized for the old width, and the quantiser restarts at the finest.
  padFrame_.reset();
  quantiser_ = kFinestQuantiser;
  return true;
}

AvFramePtr SpeedHqEncoder::wrap(const Picture422& picture, std::shared_ptr<const void> owner) {
  AvFramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_PIX_FMT_YUV422P;
  frame->width = picture.width;
  frame->height = picture.height;
  for (int i = 0; i < 3; ++i) {
    // The const_cast is only for the frame's fields, since libavcodec only reads input frames.
    frame->data[i] = const_cast<std::uint8_t*>(picture.planes[i]);
    frame->linesize[i] = picture.strides[i];
  }
  // One buffer reference keeps the caller's pixels alive for as long as libavcodec holds the
  // frame. libavcodec only reads input frames.
  auto* keep = new std::shared_ptr<const void>(std::move(owner));
  // Size 1 is enough, because the buffer serves only to carry the owner's lifetime, not to reach
  // the pixels.
  frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture.planes[0]), 1, releaseOwner,
                                   keep, AV_BUFFER_FLAG_READONLY);
  if (frame->buf[0] == nullptr) {
    // When creation fails, releaseOwner never runs, so the owner copy is deleted here.
    delete keep;
    return nullptr;
  }
  return frame;
}

AvFramePtr SpeedHqEncoder::padded(const Picture422& picture, int coded) {
  // av_frame_make_writable gives padFrame_ a buffer of its own if the encoder still holds the
  // previous one. The frame is rebuilt only when that fails or none exists.
  if (!padFrame_ || av_frame_make_writable(padFrame_.get()) < 0) {
    padFrame_.reset(av_frame_alloc());
    if (!padFrame_) return nullptr;
    padFrame_->format = AV_PIX_FMT_YUV422P;
    padFrame_->width = coded;
    padFrame_->height = picture.height;
    if (av_frame_get_buffer(padFrame_.get(), 0) < 0) {
      padFrame_.reset();
      return nullptr;
    }
  }
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes are half width, rounded up. For a width of 1918, luma copies 1918 of 1920
    // samples and chroma copies 959 of 960, and the rest of each row repeats its last sample.
    const int width = plane == 0 ? picture.width : (picture.width + 1) / 2;
    const int codedPlaneWidth = plane == 0 ? coded : coded / 2;
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* src = picture.planes[plane] + std::ptrdiff_t(y) * picture.strides[plane];
      std::uint8_t* dst = padFrame_->data[plane] + std::ptrdiff_t(y) * padFrame_->linesize[plane];
      std::memcpy(dst, src, width);
      std::memset(dst + width, src[width - 1], codedPlaneWidth - width);
    }
  }
  // The clone shares padFrame_'s buffer. The make_writable check on the next call keeps that
  // buffer from being overwritten while the encoder still holds it.
  AvFramePtr frame(av_frame_clone(padFrame_.get()));
  return frame;
}

AvPacketPtr SpeedHqEncoder::encode(const Picture422& picture, std::shared_ptr<const void> owner,
                                   std::string* error) {
  if (picture.width <= 0 || picture.height <= 0 || picture.planes[0] == nullptr ||
      picture.planes[1] == nullptr || picture.planes[2] == nullptr) {
    *error = "empty picture";
    return nullptr;
  }
  if (picture.height < kMinHeight) {
    *error = "picture of " + std::to_string(picture.height) + " lines, fewer than " +
             std::to_string(kMinHeight) + " that decoders read";
    return nullptr;
  }
  const int coded = codedWidth(picture.width);
  if (!context_ || context_->width != coded || context_->height != picture.height) {
    if (!open(coded, picture.height, error)) return nullptr;
  }
  // padded() copies the pixels, so owner is released when this returns in that case.
  AvFramePtr frame =
      coded == picture.width ? wrap(picture, std::move(owner)) : padded(picture, coded);
  if (!frame) {
    *error = "out of memory for a video frame";
    return nullptr;
  }
  if (!packet_) packet_.reset(av_packet_alloc());
  if (!packet_) {
    *error = "out of memory for a video packet";
    return nullptr;
  }
  frame->pts = pts_++;
  // libavcodec reads the fixed quantiser as lambda, so the quantiser is scaled by FF_QP2LAMBDA.
  frame->quality = FF_QP2LAMBDA * quantiser_;
  int result = avcodec_send_frame(context_.get(), frame.get());
  if (result >= 0) result = avcodec_receive_packet(context_.get(), packet_.get());
  if (result < 0) {
    *error = "SpeedHQ encoding failed: " + avErrorText(result);
    return nullptr;
  }
  // Measured on this packet, the adjustment applies from the next frame.
  keepToBudget(std::size_t(packet_->size), coded * picture.height);
  // The data moves into a fresh packet, which leaves packet_ empty and ready to reuse.
  AvPacketPtr out(av_packet_alloc());
  if (!out) {
    av_packet_unref(packet_.get());
    *error = "out of memory for a video packet";
    return nullptr;
  }
  av_packet_move_ref(out.get(), packet_.get());
  return out;
}

double SpeedHqEncoder::budgetBytes(int pixels) {
  // Small pictures are budgeted as if they had kBudgetLeastPixels pixels.
  return kBudgetBitsPerPixel * std::max(pixels, kBudgetLeastPixels) / 8;
}

void SpeedHqEncoder::keepToBudget(std::size_t bytes, int pixels) {
  const double budget = budgetBytes(pixels);
  // A packet over budget coarsens the quantiser by 1, or by 2 past 1.5 times the budget. Under 0.7
  // times the budget, it gets finer by 1. Between the two, it is unchanged, and it is clamped
  // between kFinestQuantiser and kCoarsestQuantiser. For a budget of 100,000 bytes, a 160,000-byte
  // packet adds 2 and a 60,000-byte one subtracts 1.
  if (double(bytes) > budget)
    quantiser_ = std::min(kCoarsestQuantiser, quantiser_ + (double(bytes) > 1.5 * budget ? 2 : 1));
  else if (double(bytes) < 0.7 * budget)
    quantiser_ = std::max(kFinestQuantiser, quantiser_ - 1);
}

SpeedHqDecoder::SpeedHqDecoder() : packet_(av_packet_alloc()), frame_(av_frame_alloc()) {}

const AVFrame* SpeedHqDecoder::decode(std::uint32_t fourcc, int width, int height,
                                      std::span<const std::uint8_t> payload, std::string* error) {
  // Pictures are coded in whole 16-pixel macroblocks; a header may give the narrower width
  // that is shown, which is cut from the decoded picture.
  const int coded = codedWidth(width);
  // The context is kept while the fourcc and size repeat. A change drops it first, so a failed
  // reopen leaves none, and the next call tries again.
  if (!context_ || fourcc != fourcc_ || width != width_ || height != height_) {
    context_.reset();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SPEEDHQ);
    if (codec == nullptr) {
      *error = "this libavcodec has no SpeedHQ decoder";
      return nullptr;
    }
    AvCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
      *error = "out of memory for the SpeedHQ decoder";
      return nullptr;
    }
    // The fourcc goes in as the codec tag, from which the decoder takes the picture's coding; the
    // context gets the coded width.
    context->codec_tag = fourcc;
    context->width = coded;
    context->height = height;
    const int result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0) {
      *error = "cannot decode " + fourccText(fourcc) + " at " + std::to_string(width) + "x" +
               std::to_string(height) + ": " + avErrorText(result);
      return nullptr;
    }
    context_ = std::move(context);
    fourcc_ = fourcc;
    width_ = width;
    height_ = height;
  }
  if (!packet_) packet_.reset(av_packet_alloc());
  if (!frame_) frame_.reset(av_frame_alloc());
  if (!packet_ || !frame_) {
    *error = "out of memory for a video picture";
    return nullptr;
  }
  // The decoder wants its input padded with zeros; the payload is copied into a packet that is.
  if (av_new_packet(packet_.get(), int(payload.size())) < 0) {
    *error = "out of memory for a video payload";
    return nullptr;
  }
  std::memcpy(packet_->data, payload.data(), payload.size());
  int result = avcodec_send_packet(context_.get(), packet_.get());
  // avcodec_send_packet takes its own reference or copy, so the packet is emptied at once. The
  // previous picture is released before the next is received.
  av_packet_unref(packet_.get());
  av_frame_unref(frame_.get());
  if (result >= 0) result = avcodec_receive_frame(context_.get(), frame_.get());
  if (result < 0) {
    *error = "damaged " + fourccText(fourcc) + " picture: " + avErrorText(result);
    return nullptr;
  }
  // This cuts the macroblock padding from the picture that is shown.
  frame_->width = std::min(frame_->width, width);
  return frame_.get();
}

}  // namespace ndi
