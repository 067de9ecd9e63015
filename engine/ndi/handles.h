// Owning handles for the C resources the NDI code uses: libav objects, and file descriptors
// (engine/core/unique_fd.h). Each handle is parameterised on the function that frees it, so no
// code here frees by hand.
#pragma once

#include <memory>

#include "engine/core/unique_fd.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace ndi {

// libav's free functions take the address of the pointer so they can clear it.
template <typename T, void (*Free)(T**)>
struct AvFree {
  void operator()(T* p) const { Free(&p); }
};
template <typename T, void (*Free)(T**)>
using AvHandle = std::unique_ptr<T, AvFree<T, Free>>;

using AvFramePtr = AvHandle<AVFrame, av_frame_free>;
using AvPacketPtr = AvHandle<AVPacket, av_packet_free>;
using AvCodecContextPtr = AvHandle<AVCodecContext, avcodec_free_context>;

using engine::UniqueFd;

}  // namespace ndi
