// The screen-to-NDI picture conversion: exact BT.709 values, odd widths and strides, the element
// in a pipeline against GStreamer's own converter, and the element alone through GStreamer's
// harness, across a change of size.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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

// Checks `rows` rows of `width` Y42B samples against the standard for the BGRx picture
// `pixel(x, y)`: each luma sample from its own pixel, each chroma sample from the average of its
// pair (the last pixel of an odd width alone), all within rounding and the error of the
// converter's 15-bit coefficients (at most 3 * 510 / 2^17 for a chroma sample, under 1/64).
constexpr double kTolerance = 0.5 + 1.0 / 64;
void expectStandardY42b(const std::function<Pixel(int, int)>& pixel, int width, int rows,
                        const Y42bPlanes& out) {
  int wrong = 0;
  std::string first;
  const auto check = [&](int got, double want, const char* what, int at, int row) {
    if (std::abs(got - want) <= kTolerance || wrong++) return;
    first = std::string(what) + " " + std::to_string(at) + " of row " + std::to_string(row) +
            " is " + std::to_string(got) + ", not " + std::to_string(want);
  };
  for (int r = 0; r < rows; ++r) {
    for (int x = 0; x < width; ++x) {
      const Pixel p = pixel(x, r);
      check(out.y[r * out.yStride + x], reference(p.r, p.g, p.b).y, "luma of pixel", x, r);
    }
    for (int c = 0; c < (width + 1) / 2; ++c) {
      const Pixel a = pixel(2 * c, r);
      const Pixel b = pixel(std::min(2 * c + 1, width - 1), r);
      const Yuv want = reference((a.r + b.r) / 2.0, (a.g + b.g) / 2.0, (a.b + b.b) / 2.0);
      check(out.u[r * out.uStride + c], want.u, "U of pair", c, r);
      check(out.v[r * out.vStride + c], want.v, "V of pair", c, r);
    }
  }
  EXPECT_EQ(wrong, 0) << "samples off the standard; the first: " << first;
}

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
  const Y42bPlanes planes{y.data(), u.data(), v.data(), yStride, cStride, cStride};
  bgrxToY42b(bgrx.data(), stride, width, rows, planes);

  expectStandardY42b([&](int x, int) { return row[x]; }, width, rows, planes);
  for (int r = 0; r < rows; ++r) {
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

// A picture in which neighbouring pixels, rows and pairs all differ, so that one out of place
// shows.
Pixel patternAt(int x, int y) {
  return {std::uint8_t(x * 7 + y * 3), std::uint8_t((x * 5) ^ (y * 11)),
          std::uint8_t(255 - x - 2 * y)};
}

// Pushes the pattern at `width` x `height` into the harnessed element, with caps of that size,
// and checks the buffer that comes out: the new size, and the pattern's values.
void expectConvertedInHarness(GstHarness* harness, int width, int height) {
  SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
  const std::string caps = "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                           ",height=" + std::to_string(height) + ",framerate=30/1";
  gst_harness_set_src_caps_str(harness, caps.c_str());
  auto in =
      BufferRef::adopt(gst_buffer_new_allocate(nullptr, std::size_t(width) * height * 4, nullptr));
  {
    BufferMap map(in.get(), GST_MAP_WRITE);
    ASSERT_TRUE(map);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Pixel p = patternAt(x, y);
        guint8* at = map.data() + (std::size_t(y) * width + x) * 4;
        at[0] = p.b, at[1] = p.g, at[2] = p.r, at[3] = 0;
      }
  }
  ASSERT_EQ(gst_harness_push(harness, in.release()), GST_FLOW_OK);
  auto out = BufferRef::adopt(gst_harness_pull(harness));
  ASSERT_TRUE(out);

  auto outCaps = CapsRef::adopt(gst_pad_get_current_caps(harness->sinkpad));
  GstVideoInfo info;
  ASSERT_TRUE(outCaps && gst_video_info_from_caps(&info, outCaps.get()));
  EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_Y42B);
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), width);
  EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), height);
  EXPECT_EQ(gst_buffer_get_size(out.get()), GST_VIDEO_INFO_SIZE(&info));
  GstVideoFrame frame;
  ASSERT_TRUE(gst_video_frame_map(&frame, &info, out.get(), GST_MAP_READ));
  const auto plane = [&](int p) {
    return static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
  };
  expectStandardY42b(
      patternAt, width, height,
      {plane(0), plane(1), plane(2), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2)});
  gst_video_frame_unmap(&frame);
}

// The element as a pipeline drives it: a picture in, its conversion out; then the source's size
// changes while it runs (a monitor switched), to a larger picture of an odd width.
TEST(BgrxToY42b, ElementConvertsAndFollowsASizeChange) {
  ASSERT_TRUE(initGStreamer());
  ASSERT_TRUE(registerBgrxToY42bElement());
  GstHarness* harness = gst_harness_new("lvxbgrxtoy42b");
  ASSERT_NE(harness, nullptr);
  expectConvertedInHarness(harness, 40, 24);
  expectConvertedInHarness(harness, 67, 33);
  gst_harness_teardown(harness);
}

}  // namespace
}  // namespace engine::test
