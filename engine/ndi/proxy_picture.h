// The smaller picture a receiver gets when it asks for the lowest bandwidth (ndi_video
// quality="low"): what a multiviewer tile or a confidence monitor needs, at the source's rate.
// The official senders send such receivers 640x360 for a 1080p source; ours is the same size,
// and never more than a quarter of the source's area. It is scaled and encoded once for every
// low-bandwidth receiver, on the encode thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ndi/speedhq.h"

struct SwsContext;

namespace ndi {

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Within 640x360 and at most half the source each way, keeping its shape; the width a multiple
// of 16 (so that no receiver sees padding) and the height even, and never below what SpeedHQ
// decoders read.
PictureSize proxySize(int width, int height);

class ProxyScaler {
 public:
  ProxyScaler();
  ~ProxyScaler();
  ProxyScaler(const ProxyScaler&) = delete;
  ProxyScaler& operator=(const ProxyScaler&) = delete;

  // Scales `in` down to proxySize(in.width, in.height), averaging the source's pixels. `out`
  // views pixels that the returned owner keeps alive; null with `error` on failure. Not
  // thread-safe: one encode thread.
  std::shared_ptr<const std::vector<std::uint8_t>> scale(const Picture422& in, Picture422* out,
                                                         std::string* error);

 private:
  struct FreeSws {
    void operator()(SwsContext* context) const;
  };
  std::unique_ptr<SwsContext, FreeSws> context_;
  PictureSize from_, to_;  // what context_ was made for
};

}  // namespace ndi
