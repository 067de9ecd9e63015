// The screen-to-NDI picture conversion: exact BT.709 values, odd widths and strides, and the
// element in a pipeline against GStreamer's own converter.
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/pipeline.h"
#include "engine/output/bgrx_to_y42b.h"

namespace engine::test {
namespace {

struct Yuv {
  double y, u, v;
};

// BT.709, limited range, from the standard's formulas in floating point.
Yuv reference(double r, double g, double b) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  double luma = kr * r + kg * g + kb * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (2 * (1 - kb)) / 255,
          128 + 224 * (r - luma) / (2 * (1 - kr)) / 255};
}

struct Pixel {
  std::uint8_t r, g, b;
};

TEST(BgrxToY42b, MatchesTheStandardWithinRounding) {
  // Pairs of pixels; the odd width leaves the last one alone. Rows have padding in every plane.
  const std::vector<Pixel> row = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                  {0, 0, 255},     {255, 255, 0},   {12, 200, 77}, {12, 200, 77},
                                  {128, 128, 128}, {1, 2, 3},       {250, 5, 130}};
  const int width = int(row.size()), rows = 3, stride = width * 4 + 12;
  std::vector<std::uint8_t> bgrx(std::size_t(stride) * rows, 0xEE);
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &bgrx[std::size_t(r) * stride + 4 * x];
      p[0] = row[x].b, p[1] = row[x].g, p[2] = row[x].r, p[3] = 0x55;  // x is ignored
    }
  const int yStride = width + 5, cStride = (width + 1) / 2 + 3;
  std::vector<std::uint8_t> y(std::size_t(yStride) * rows, 0xAA),
      u(std::size_t(cStride) * rows, 0xAA), v(std::size_t(cStride) * rows, 0xAA);
  bgrxToY42b(bgrx.data(), stride, width, rows,
             {y.data(), u.data(), v.data(), yStride, cStride, cStride});

  for (int r = 0; r < rows; ++r) {
    for (int x = 0; x < width; ++x) {
      Yuv want = reference(row[x].r, row[x].g, row[x].b);
      EXPECT_LE(std::abs(y[r * yStride + x] - want.y), 0.5 + 1e-6) << "luma of pixel " << x;
    }
    for (int c = 0; c < (width + 1) / 2; ++c) {
      const Pixel& a = row[2 * c];
      const Pixel& b = row[std::min(2 * c + 1, width - 1)];
      Yuv want = reference((a.r + b.r) / 2.0, (a.g + b.g) / 2.0, (a.b + b.b) / 2.0);
      EXPECT_LE(std::abs(u[r * cStride + c] - want.u), 0.5 + 1e-6) << "U of pair " << c;
      EXPECT_LE(std::abs(v[r * cStride + c] - want.v), 0.5 + 1e-6) << "V of pair " << c;
    }
    // Nothing written past a row's end.
    for (int x = width; x < yStride; ++x) EXPECT_EQ(y[r * yStride + x], 0xAA);
    for (int c = (width + 1) / 2; c < cStride; ++c) EXPECT_EQ(u[r * cStride + c], 0xAA);
  }
  // Black and white land on the ends of the luma range exactly.
  EXPECT_EQ(y[0], 16);
  EXPECT_EQ(y[1], 235);
}

// Runs `converter` on a test picture and returns the Y42B planes, rows packed.
std::vector<std::uint8_t> convertPattern(const char* converter, int width, int height) {
  std::string description =
      "videotestsrc pattern=smpte num-buffers=1 ! video/x-raw,format=BGRx,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) + " ! " + converter +
      " ! video/x-raw,format=Y42B,colorimetry=bt709 ! appsink name=out sync=false";
  std::string why;
  auto pipeline = makePipeline(description, "conversion-test", &why);
  EXPECT_TRUE(pipeline) << why;
  if (!pipeline) return {};
  EXPECT_TRUE(play(pipeline, &why)) << why;
  auto sample =
      gst_app_sink_try_pull_sample(GST_APP_SINK(child(pipeline, "out").get()), 5 * GST_SECOND);
  std::vector<std::uint8_t> planes;
  if (sample) {
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      for (int p = 0; p < 3; ++p) {
        const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p);
        for (int r = 0; r < height; ++r) {
          const std::uint8_t* line = data + r * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
          planes.insert(planes.end(), line, line + w);
        }
      }
      gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
  }
  shutDown(pipeline);
  return planes;
}

TEST(BgrxToY42b, ElementAgreesWithGStreamersConverter) {
  ASSERT_TRUE(initGStreamer());
  ASSERT_TRUE(registerBgrxToY42bElement());
  // An odd width, so that the element's caps and strides are tried off the beaten path.
  auto ours = convertPattern("lvxbgrxtoy42b", 321, 120);
  auto theirs = convertPattern("videoconvert", 321, 120);
  ASSERT_FALSE(ours.empty());
  ASSERT_EQ(ours.size(), theirs.size());
  double squares = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    double d = double(ours[i]) - theirs[i];
    squares += d * d;
  }
  // Chroma filters differ a little at the bars' edges; a wrong matrix or range costs far more.
  double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squares / ours.size(), 1e-9));
  EXPECT_GT(psnr, 40) << "PSNR " << psnr << " dB";
}

}  // namespace
}  // namespace engine::test
