// Owning handles for the C resources the NDI code uses: libav objects and file descriptors.
// Each handle is parameterised on the function that frees it, so no code here frees by hand.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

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

// A file descriptor closed on destruction; -1 means none.
template <int (*Close)(int)>
class BasicFd {
 public:
  BasicFd() = default;
  explicit BasicFd(int fd) : fd_(fd) {}
  BasicFd(BasicFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BasicFd& operator=(BasicFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  BasicFd(const BasicFd&) = delete;
  BasicFd& operator=(const BasicFd&) = delete;
  ~BasicFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) Close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};
using UniqueFd = BasicFd<::close>;

}  // namespace ndi
