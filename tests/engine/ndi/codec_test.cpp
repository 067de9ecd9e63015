// SpeedHQ through libavcodec's own encoder and decoder, and the audio sample format.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/ndi/audio_format.h"
#include "engine/ndi/speedhq.h"
#include "engine/ndi/test_pattern.h"
#include "engine/ndi/wire.h"
#include "tests/engine/ndi/picture_compare.h"

namespace ndi {
namespace {

TEST(SpeedHq, EverySizeDecodesAtTheCodedWidth) {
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

TEST(AudioFormat, SamplesRoundTripWithinOneStep) {
  const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1e-5f, 1.5f, -7.0f, NAN};
  const std::vector<float> expected = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 0.0f};
  std::vector<std::uint8_t> payload;
  encodeAudio(in, &payload);
  ASSERT_EQ(payload.size(), in.size() * 2);
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(decodeAudio(audioFourcc(), payload, 3, 3, &out, &error)) << error;
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1.0 / 32767) << i;

  EXPECT_FALSE(decodeAudio(audioFourcc(), payload, 2, 5, &out, &error));
  EXPECT_NE(error.find("18 bytes"), std::string::npos) << error;
  EXPECT_FALSE(decodeAudio(makeFourcc("fowt"), payload, 3, 3, &out, &error));
  EXPECT_NE(error.find("fowt"), std::string::npos) << error;
}

}  // namespace
}  // namespace ndi
