/*
 * Works out the size of the low-bandwidth proxy picture and scales 4:2:2 planar pictures down to
 * it with libswscale. ProxyScaler keeps one scaling context and rebuilds it only when the source
 * size changes. Each call writes into a fresh buffer, so earlier results stay valid for as long as
 * their owners are held.
 */
#include "engine/ndi/proxy_picture.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libswscale/swscale.h>
}

namespace ndi {
namespace {

constexpr int kMaxWidth = 640;
constexpr int kMaxHeight = 360;

}  // namespace

PictureSize proxySize(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  // The smallest of the three ratios wins. For 1280x720 all three are 0.5, so the width is 640 and
  // the height is lround(180)*2 = 360. For 100x50 the ratio is 0.5: the width 50 rounds down to
  // 48, and the height gives lround(12.5)*2 = 26, or kMinHeight+1 if that is larger.
  const double scale = std::min({double(kMaxWidth) / width, double(kMaxHeight) / height, 0.5});
  const int w = std::max(16, int(width * scale) / 16 * 16);
  const int h = std::max(kMinHeight + 1, int(std::lround(height * scale / 2)) * 2);
  return {w, h};
}

void ProxyScaler::FreeSws::operator()(SwsContext* context) const {
  sws_freeContext(context);
}

ProxyScaler::ProxyScaler() = default;
ProxyScaler::~ProxyScaler() = default;

std::shared_ptr<const std::vector<std::uint8_t>> ProxyScaler::scale(const Picture422& in,
                                                                    Picture422* out,
                                                                    std::string* error) {
  const PictureSize from{in.width, in.height};
  const PictureSize to = proxySize(in.width, in.height);
  // Only a non-positive source dimension yields a zero size.
  if (to.width == 0) {
    *error =
        "no proxy for a picture of " + std::to_string(in.width) + "x" + std::to_string(in.height);
    return nullptr;
  }
  // The target size depends only on the source size, so keying the cache on from_ is enough. A
  // failed context leaves context_ null, so the next call tries again.
  if (!context_ || from != from_) {
    // Area averaging: the proxy is a third of the source or less, where it beats every
    // filter that samples.
    context_.reset(sws_getContext(from.width, from.height, AV_PIX_FMT_YUV422P, to.width, to.height,
                                  AV_PIX_FMT_YUV422P, SWS_AREA, nullptr, nullptr, nullptr));
    from_ = from;
    to_ = to;
    if (!context_) {
      *error = "cannot scale " + std::to_string(from.width) + "x" + std::to_string(from.height) +
               " to " + std::to_string(to.width) + "x" + std::to_string(to.height);
      return nullptr;
    }
  }
  // Planes are packed back to back with no padding: Y is width x height, and U and V are each half
  // the width at the full height, as 4:2:2 requires.
  const int chroma = to.width / 2;
  const std::size_t lumaBytes = std::size_t(to.width) * std::size_t(to.height);
  const std::size_t chromaBytes = std::size_t(chroma) * std::size_t(to.height);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(lumaBytes + 2 * chromaBytes);
  std::uint8_t* planes[3] = {pixels->data(), pixels->data() + lumaBytes,
                             pixels->data() + lumaBytes + chromaBytes};
  const int strides[3] = {to.width, chroma, chroma};
  sws_scale(context_.get(), in.planes, in.strides, 0, in.height, planes, strides);
  out->width = to.width;
  out->height = to.height;
  for (int i = 0; i < 3; ++i) {
    out->planes[i] = planes[i];
    out->strides[i] = strides[i];
  }
  // `out` points into this buffer, so the caller must keep the returned pointer alive while it
  // uses `out`.
  return pixels;
}

}  // namespace ndi
