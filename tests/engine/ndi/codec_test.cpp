// SpeedHQ through libavcodec's own encoder and decoder, and the audio sample format.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ndi/audio_format.h"
#include "engine/ndi/proxy_picture.h"
#include "engine/ndi/speedhq.h"
#include "engine/ndi/test_pattern.h"
#include "engine/ndi/wire.h"
#include "tests/engine/ndi/picture_compare.h"

namespace ndi {
namespace {

TEST(SpeedHq, EverySizeDecodesAtTheCodedOrTheShownWidth) {
  struct Size {
    int width, height;
  };
  SpeedHqEncoder encoder;  // one encoder across sizes: it must reopen on each change
  SpeedHqDecoder decoder;
  for (const Size size : {Size{1920, 1080}, Size{1366, 768}, Size{1368, 770}, Size{256, 33},
                          Size{33, 47}, Size{1280, 720}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    TestPattern pattern(size.width, size.height);
    const Picture422 picture = pattern.draw(7);
    std::string error;
    const AvPacketPtr packet = encoder.encode(picture, nullptr, &error);
    ASSERT_TRUE(packet) << error;
    const int coded = codedWidth(size.width);
    EXPECT_EQ(coded % 16, 0);
    EXPECT_LT(coded - size.width, 16);
    const AVFrame* frame = decoder.decode(kFourccShq2, coded, size.height,
                                          {packet->data, std::size_t(packet->size)}, &error);
    ASSERT_NE(frame, nullptr) << error;
    EXPECT_EQ(frame->width, coded);
    EXPECT_EQ(frame->height, size.height);
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV422P);
    EXPECT_GE(test::psnr(picture, *frame), 40.0);
    // The padding repeats the last column, so it decodes close to it.
    for (int x = size.width; x < coded; ++x) {
      EXPECT_NEAR(frame->data[0][x], frame->data[0][size.width - 1], 12) << "column " << x;
    }
    if (size.width >= TestPattern::kNumberBits * TestPattern::kNumberBlock) {
      EXPECT_EQ(
          TestPattern::readNumber(frame->data[0], frame->linesize[0], frame->width, frame->height),
          7u);
    }
    // A header may give the width that is shown instead: the same picture, cut to it.
    const AVFrame* shown = decoder.decode(kFourccShq2, size.width, size.height,
                                          {packet->data, std::size_t(packet->size)}, &error);
    ASSERT_NE(shown, nullptr) << error;
    EXPECT_EQ(shown->width, size.width);
    EXPECT_GE(test::psnr(picture, *shown), 40.0);
  }
}

TEST(SpeedHq, CallersPixelsStayAliveUntilTheEncoderLetsGo) {
  TestPattern pattern(640, 360);
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  {
    SpeedHqEncoder encoder;
    std::string error;
    ASSERT_TRUE(encoder.encode(pattern.draw(0), std::move(owner), &error)) << error;
    ASSERT_TRUE(encoder.encode(pattern.draw(1), nullptr, &error)) << error;
  }
  EXPECT_TRUE(watch.expired());
}

TEST(SpeedHq, DamagedPayloadsAndTinyPicturesAreRefused) {
  SpeedHqDecoder decoder;
  std::string error;
  TestPattern tiny(256, kMinHeight - 1);
  EXPECT_FALSE(SpeedHqEncoder().encode(tiny.draw(0), nullptr, &error));
  EXPECT_NE(error.find("lines"), std::string::npos) << error;
  const std::vector<std::uint8_t> garbage(5000, 0xa5);
  EXPECT_EQ(decoder.decode(kFourccShq2, 64, 64, garbage, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(decoder.decode(makeFourcc("SHQ8"), 64, 64, garbage, &error), nullptr);
  EXPECT_NE(error.find("SHQ8"), std::string::npos) << error;
}

// With libavutil refusing every allocation (av_max_alloc), the codec says so and recovers once
// memory is there again.
TEST(SpeedHq, OutOfMemoryIsAnErrorNotACrash) {
  TestPattern whole(640, 360), padded(33, 47);
  std::string error;
  AvPacketPtr packet = SpeedHqEncoder().encode(whole.draw(0), nullptr, &error);
  ASSERT_TRUE(packet) << error;
  const std::vector<std::uint8_t> payload(packet->data, packet->data + packet->size);
  struct Restore {
    ~Restore() { av_max_alloc(INT_MAX); }
  } restore;
  av_max_alloc(16);
  for (TestPattern* pattern : {&whole, &padded}) {
    SpeedHqEncoder encoder;
    error.clear();
    EXPECT_FALSE(encoder.encode(pattern->draw(0), nullptr, &error));
    EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
  }
  {
    SpeedHqDecoder decoder;
    error.clear();
    EXPECT_EQ(decoder.decode(kFourccShq2, 640, 360, payload, &error), nullptr);
    EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
  }
  av_max_alloc(INT_MAX);
  SpeedHqEncoder encoder;
  SpeedHqDecoder decoder;
  EXPECT_TRUE(encoder.encode(padded.draw(1), nullptr, &error)) << error;
  EXPECT_NE(decoder.decode(kFourccShq2, 640, 360, payload, &error), nullptr) << error;
}

// A 4:2:2 picture drawn by `value(plane, x, y)`, owned.
class Drawn {
 public:
  template <typename Value>
  Drawn(int width, int height, Value value) {
    picture_.width = width;
    picture_.height = height;
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? width : (width + 1) / 2;
      planes_[p].resize(std::size_t(w) * height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < w; ++x)
          planes_[p][std::size_t(y) * w + x] = std::uint8_t(value(p, x, y));
      picture_.planes[p] = planes_[p].data();
      picture_.strides[p] = w;
    }
  }
  const Picture422& picture() const { return picture_; }

 private:
  std::vector<std::uint8_t> planes_[3];
  Picture422 picture_;
};

TEST(SpeedHq, FinestQuantiserUnlessPicturesOverrunTheBitBudget) {
  const int width = 1280, height = 720;
  const double budget = SpeedHqEncoder::budgetBytes(width * height);
  TestPattern pattern(width, height);
  std::uint32_t seed = 1;
  const Drawn noise(width, height,
                    [&](int, int, int) { return (seed = seed * 1664525 + 1013904223) >> 24; });
  // Fine stripes over gradients: detail that compresses, but not into the budget at 2.
  const Drawn stripes(width, height, [](int p, int x, int y) {
    return p == 0 ? ((x / 2 + y / 3) % 2) * 60 + x * 150 / width : 64 + (x + y) % 128;
  });
  const Drawn flat(width, height, [](int p, int, int) { return p == 0 ? 100 : 128; });

  SpeedHqEncoder encoder;
  std::string error;
  const auto run = [&](const Picture422& picture, int frames, std::vector<int>* quantisers,
                       std::vector<int>* sizes) {
    for (int i = 0; i < frames; ++i) {
      quantisers->push_back(encoder.quantiser());
      AvPacketPtr packet = encoder.encode(picture, nullptr, &error);
      ASSERT_TRUE(packet) << error;
      sizes->push_back(packet->size);
    }
  };
  std::vector<int> q, size;

  // The test pattern fits: every frame at the finest quantiser.
  run(pattern.draw(0), 10, &q, &size);
  EXPECT_EQ(*std::max_element(q.begin(), q.end()), SpeedHqEncoder::kFinestQuantiser);

  // Stripes overrun at first, then settle under the budget without swinging.
  q.clear(), size.clear();
  run(stripes.picture(), 60, &q, &size);
  EXPECT_GT(size.front(), budget);
  EXPECT_GT(q.back(), SpeedHqEncoder::kFinestQuantiser);
  for (int i = 30; i < 60; ++i) {
    EXPECT_LE(size[i], budget * 1.1) << "frame " << i << " at quantiser " << q[i];
    EXPECT_LE(std::abs(q[i] - q.back()), 1) << "frame " << i;
  }

  // Noise never fits: the coarsest quantiser, and no further.
  q.clear(), size.clear();
  run(noise.picture(), 30, &q, &size);
  EXPECT_EQ(q.back(), SpeedHqEncoder::kCoarsestQuantiser);

  // Back to a plain picture, back to the finest within half a second at 60 fps.
  q.clear(), size.clear();
  run(flat.picture(), 30, &q, &size);
  EXPECT_EQ(q.back(), SpeedHqEncoder::kFinestQuantiser);
}

// The proxy is within 640x360, at most a quarter of the source, its width a multiple of 16.
TEST(ProxyPicture, SizeFollowsTheSourceShape) {
  struct Case {
    PictureSize source, proxy;
  };
  for (const Case c :
       {Case{{1920, 1080}, {640, 360}}, Case{{3840, 2160}, {640, 360}},
        Case{{1366, 768}, {640, 360}}, Case{{1280, 720}, {640, 360}}, Case{{1024, 768}, {480, 360}},
        Case{{640, 360}, {320, 180}}, Case{{1080, 1920}, {192, 360}}, Case{{64, 40}, {32, 34}}}) {
    EXPECT_EQ(proxySize(c.source.width, c.source.height), c.proxy)
        << c.source.width << "x" << c.source.height;
  }
}

// Both codings keep every sample within one step of its 16 bits: sowt's step is 1/32767 of full
// scale, fowt's 1/32767 of its channel's peak. Out of range clips, NaN is silence.
TEST(AudioFormat, BothCodingsRoundTripWithinOneStep) {
  // Three channels: loud, quiet, silent, to see that each fowt channel has its own scale.
  const std::vector<float> in = {0.5f, 0.001f, 0.0f, -0.5f, -0.002f, 0.0f,    1.5f, 0.0005f,
                                 0.0f, -7.0f,  NAN,  0.0f,  1e-5f,   -0.001f, 0.0f};
  const std::vector<float> expected = {0.5f, 0.001f, 0.0f, -0.5f, -0.002f, 0.0f,    1.0f, 0.0005f,
                                       0.0f, -1.0f,  0.0f, 0.0f,  1e-5f,   -0.001f, 0.0f};
  const float peaks[3] = {1.0f, 0.002f, 0.0f};
  struct Case {
    AudioCoding coding;
    std::uint32_t fourcc;
    std::size_t bytes;
  };
  for (const Case c : {Case{AudioCoding::kSowt, kFourccSowt, 15 * 2},
                       Case{AudioCoding::kFowt, kFourccFowt, 3 * 4 + 15 * 2}}) {
    SCOPED_TRACE(fourccText(c.fourcc));
    std::vector<std::uint8_t> payload;
    encodeAudio(c.coding, in, 3, &payload);
    ASSERT_EQ(payload.size(), c.bytes);
    std::vector<float> out;
    std::string error;
    ASSERT_TRUE(decodeAudio(c.fourcc, payload, 3, 5, &out, &error)) << error;
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float step = c.coding == AudioCoding::kSowt ? 1.0f : peaks[i % 3];
      EXPECT_NEAR(out[i], expected[i], step / 32767 + 1e-9) << i;
    }
    // A quiet channel keeps its detail only in fowt.
    if (c.coding == AudioCoding::kFowt) {
      EXPECT_NE(out[1], out[4]);
    }
  }
}

TEST(AudioFormat, FowtLayoutAndSilence) {
  // Stereo, left peak 0.25, right 0.5: the peaks first, then each channel filling 16 bits.
  const std::vector<float> tone = {0.25f, -0.5f, -0.125f, 0.25f};
  std::vector<std::uint8_t> payload;
  encodeAudio(AudioCoding::kFowt, tone, 2, &payload);
  ASSERT_EQ(payload.size(), 8u + 4 * 2);
  float peaks[2];
  std::memcpy(peaks, payload.data(), 8);
  EXPECT_EQ(peaks[0], 0.25f);
  EXPECT_EQ(peaks[1], 0.5f);
  std::int16_t samples[4];
  std::memcpy(samples, payload.data() + 8, 8);
  EXPECT_EQ(std::vector<std::int16_t>(samples, samples + 4),
            (std::vector<std::int16_t>{32767, -32767, -16384, 16384}));

  // Silent on every channel: the peaks alone, all zero; it decodes to the block's samples.
  const std::vector<float> silence(2 * 1600, 0.0f);
  encodeAudio(AudioCoding::kFowt, silence, 2, &payload);
  EXPECT_EQ(payload, std::vector<std::uint8_t>(8, 0));
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(decodeAudio(kFourccFowt, payload, 2, 1600, &out, &error)) << error;
  EXPECT_EQ(out, silence);
}

TEST(AudioFormat, PayloadsThatDoNotFitTheirHeaderAreRefused) {
  std::vector<std::uint8_t> sowt(18), fowt(8 + 12);
  const float notANumber = NAN;
  std::vector<std::uint8_t> nanPeak(8 + 4);
  std::memcpy(nanPeak.data(), &notANumber, 4);
  struct Case {
    const char* what;
    std::uint32_t fourcc;
    const std::vector<std::uint8_t>* payload;
    int channels, samples;
    const char* says;
  };
  for (const Case c : {Case{"sowt of the wrong size", kFourccSowt, &sowt, 2, 5, "18 bytes"},
                       Case{"fowt of the wrong size", kFourccFowt, &fowt, 2, 2, "20 bytes"},
                       Case{"fowt shorter than its peaks", kFourccFowt, &sowt, 8, 1, "18 bytes"},
                       Case{"fowt with a peak that is NaN", kFourccFowt, &nanPeak, 2, 1, "peak"},
                       Case{"an unknown FourCC", makeFourcc("twos"), &sowt, 3, 3, "twos"},
                       Case{"no channels", kFourccSowt, &sowt, 0, 3, "0 channels"}}) {
    SCOPED_TRACE(c.what);
    std::vector<float> out;
    std::string error;
    EXPECT_FALSE(decodeAudio(c.fourcc, *c.payload, c.channels, c.samples, &out, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(AudioFormat, EachRuntimeGetsTheCodingItsOwnSendersUse) {
  struct Case {
    std::uint32_t announced;
    AudioWire wire;
  };
  for (const Case c : {Case{0, {AudioCoding::kSowt, kFourccSowt, 3}},
                       Case{3, {AudioCoding::kSowt, kFourccSowt, 3}},
                       Case{4, {AudioCoding::kFowt, kFourccFowt, 3}},
                       Case{5, {AudioCoding::kFowt, kFourccFowt, 5}},
                       Case{9, {AudioCoding::kFowt, kFourccFowt, 5}}}) {
    EXPECT_EQ(audioWireFor(c.announced), c.wire) << c.announced;
  }
}

}  // namespace
}  // namespace ndi
