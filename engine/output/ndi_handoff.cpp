#include "engine/output/ndi_handoff.h"

#include <gst/video/video.h>

#include <atomic>
#include <cstdlib>

#include "engine/core/log.h"
#include "engine/ndi/sender.h"

namespace engine {

namespace {

// A frame's pixels, mapped for as long as the sender holds them.
struct MappedFrame {
  BufferRef buffer;
  GstVideoFrame frame{};
  bool mapped = false;
  ~MappedFrame() {
    if (mapped) gst_video_frame_unmap(&frame);
  }
};

class SenderHandoff final : public NdiHandoff {
 public:
  // The sender's timeouts for receivers run on the output's clock, as the frames' times do.
  SenderHandoff(const std::string& name, Clock& clock)
      : clock_(clock), sender_(configFor(name), clock) {}
  bool start(std::string* why) { return sender_.start(why); }

  std::string state() const override { return sender_.state(); }
  std::int64_t receivers() const override { return sender_.stats().receivers; }
  void setFrameRate(int numerator, int denominator) override {
    rateNumerator_ = numerator;
    rateDenominator_ = denominator;
  }
  bool rename(const std::string& name) override {
    sender_.setSourceName(name);
    return true;
  }

  bool sendVideo(const VideoFrame& frame) override {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, frame.caps.get()) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_Y42B)
      return false;
    auto mapped = std::make_shared<MappedFrame>();
    mapped->buffer = frame.buffer;
    mapped->mapped = gst_video_frame_map(&mapped->frame, &info, frame.buffer.get(), GST_MAP_READ);
    if (!mapped->mapped) return false;
    ndi::VideoFrame out;
    out.width = GST_VIDEO_INFO_WIDTH(&info);
    out.height = GST_VIDEO_INFO_HEIGHT(&info);
    for (int p = 0; p < 3; ++p) {
      out.planes[p] =
          static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, p));
      out.strides[p] = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, p);
    }
    out.rateNumerator = rateNumerator_;
    out.rateDenominator = rateDenominator_;
    out.timestamp_100ns = clock_.realtime_100ns(frame.timestamp_ns);
    out.owner = std::move(mapped);
    sender_.sendVideo(std::move(out));
    return true;
  }

  bool sendAudio(const AudioBlock& block) override {
    BufferMap map(block.buffer.get(), GST_MAP_READ);
    if (!map || block.channels <= 0) return false;
    ndi::AudioBlock out;
    out.samples = reinterpret_cast<const float*>(map.data());
    out.channels = block.channels;
    out.sampleRate = block.sampleRate_hz;
    out.samplesPerChannel = int(map.size() / sizeof(float) / std::size_t(block.channels));
    out.timestamp_100ns = clock_.realtime_100ns(block.timestamp_ns);
    sender_.sendAudio(out);  // copies before it returns
    return true;
  }

 private:
  static ndi::SenderConfig configFor(const std::string& name) {
    ndi::SenderConfig config;
    config.sourceName = name;
    // Where the sender listens; the program listens on every interface, tests on loopback.
    if (const char* bind = std::getenv("LUMAVEX_NDI_BIND"); bind && *bind)
      config.bindAddress = bind;
    // The program is found by name, so it announces itself; tests on a shared machine turn
    // that off, so that nothing they start is seen on the network.
    const char* publish = std::getenv("LUMAVEX_NDI_PUBLISH");
    config.publish = !(publish && std::string(publish) == "0");
    return config;
  }

  const Clock& clock_;
  ndi::Sender sender_;
  std::atomic<int> rateNumerator_{60};
  std::atomic<int> rateDenominator_{1};
};

// A sender that could not start: says why, takes nothing.
class FailedHandoff final : public NdiHandoff {
 public:
  explicit FailedHandoff(std::string why) : why_(std::move(why)) {}
  std::string state() const override { return "NDI sender cannot start: " + why_; }
  std::int64_t receivers() const override { return 0; }
  void setFrameRate(int, int) override {}
  bool rename(const std::string&) override { return false; }
  bool sendVideo(const VideoFrame&) override { return false; }
  bool sendAudio(const AudioBlock&) override { return false; }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<NdiHandoff> NdiHandoff::create(const std::string& name, Clock& clock) {
  auto sender = std::make_unique<SenderHandoff>(name, clock);
  std::string why;
  if (sender->start(&why)) return sender;
  log.warn("the NDI sender cannot start: %s", why.c_str());
  return std::make_unique<FailedHandoff>(why);
}

}  // namespace engine
