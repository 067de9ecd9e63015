/*
 * Converts one decoded frame to RGB24 at the same size with libswscale, encodes it as a single PNG
 * with libavcodec's encoder, and writes the bytes to a file. Each step returns false with a
 * message in `error` as soon as it fails, and the frames, contexts, packet and file are held by
 * owning pointers, so every early return releases them.
 */
#include "tools/png_writer.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "engine/ndi/handles.h"
#include "engine/ndi/speedhq.h"

namespace tools {
namespace {

struct FreeSws {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool writePng(const AVFrame& picture, const std::string& path, std::string* error) {
  ndi::AvFramePtr rgb(av_frame_alloc());
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = picture.width;
  rgb->height = picture.height;
  if (av_frame_get_buffer(rgb.get(), 0) < 0) {
    *error = "out of memory for a picture";
    return false;
  }
  std::unique_ptr<SwsContext, FreeSws> scale(sws_getContext(
      picture.width, picture.height, AVPixelFormat(picture.format), picture.width, picture.height,
      AV_PIX_FMT_RGB24, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
      nullptr));
  if (!scale) {
    *error = "cannot convert this picture to RGB";
    return false;
  }
  // Source and destination both use BT.709 coefficients; the source range is limited (0) and the
  // RGB range is full (1), with brightness 0 and contrast and saturation at 1<<16, which is 1.0 in
  // 16.16 fixed point. The decoder's own colour label is ignored.
  sws_setColorspaceDetails(scale.get(), sws_getCoefficients(SWS_CS_ITU709), 0,
                           sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
  sws_scale(scale.get(), picture.data, picture.linesize, 0, picture.height, rgb->data,
            rgb->linesize);

  // PNG encodes each frame on its own, so one send_frame followed by one receive_packet yields the
  // whole file without draining the encoder.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  ndi::AvCodecContextPtr context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!context) {
    *error = "this libavcodec has no PNG encoder";
    return false;
  }
  context->width = picture.width;
  context->height = picture.height;
  context->pix_fmt = AV_PIX_FMT_RGB24;
  // The encoder refuses to open without a time base; {1, 1} is enough because only one frame is
  // sent.
  context->time_base = {1, 1};
  ndi::AvPacketPtr packet(av_packet_alloc());
  int result = avcodec_open2(context.get(), codec, nullptr);
  if (result >= 0) result = avcodec_send_frame(context.get(), rgb.get());
  if (result >= 0) result = avcodec_receive_packet(context.get(), packet.get());
  if (result < 0) {
    *error = "PNG encoding failed: " + ndi::avErrorText(result);
    return false;
  }
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "wb"));
  if (!file || std::fwrite(packet->data, 1, std::size_t(packet->size), file.get()) !=
                   std::size_t(packet->size)) {
    *error = "cannot write " + path;
    return false;
  }
  // release() hands the FILE over, so the destructor does not close it a second time, and fclose's
  // own result catches write errors that were still buffered.
  if (std::fclose(file.release()) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tools
