/*
 * Converts BGRx pixels to BT.709 limited-range Y42B planes in 15-bit fixed-point integer
 * arithmetic, and wraps that conversion as a GStreamer video filter element. bgrxToY42b walks the
 * rows, gives each row's pixel pairs to convertPairs and handles a last odd pixel itself.
 * transformFrame takes the mapped frames' plane pointers and strides and calls bgrxToY42b.
 * transformCaps tells negotiation that both sides share size, rate and aspect and differ only in
 * format. registerBgrxToY42bElement registers the type and element once per process.
 */
#include "engine/output/bgrx_to_y42b.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

namespace engine {
namespace {

// BT.709 in 15-bit fixed point: luma scaled to 16..235, chroma to 16..240 around 128.
constexpr int kShift = 15;
// Rounds half away from zero: fixed(0.5) is 16384, and a negative coefficient subtracts the half,
// so its magnitude rounds the same way a positive one does.
constexpr int fixed(double c) {
  return int(c * (1 << kShift) + (c < 0 ? -0.5 : 0.5));
}
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLuma = 219.0 / 255, kChroma = 224.0 / 255;
constexpr int kYR = fixed(kKr * kLuma), kYG = fixed(kKg * kLuma), kYB = fixed(kKb * kLuma);
constexpr int kUR = fixed(-kKr / (2 * (1 - kKb)) * kChroma);
constexpr int kUG = fixed(-kKg / (2 * (1 - kKb)) * kChroma);
constexpr int kUB = fixed(0.5 * kChroma);
constexpr int kVR = fixed(0.5 * kChroma);
constexpr int kVG = fixed(-kKg / (2 * (1 - kKr)) * kChroma);
constexpr int kVB = fixed(-kKb / (2 * (1 - kKr)) * kChroma);
// Adds 16 for limited range plus half a unit (1<<14), so the shift rounds to nearest: black gives
// 540672>>15 = 16, and white, whose three coefficients sum to about 219/255 of 32768, gives 235.
constexpr int kYBias = (16 << kShift) + (1 << (kShift - 1));
// Chroma is computed from a pair's sums, one bit more to shift away.
constexpr int kCBias = (128 << (kShift + 1)) + (1 << kShift);

inline std::uint8_t luma(int r, int g, int b) {
  return std::uint8_t((kYR * r + kYG * g + kYB * b + kYBias) >> kShift);
}
// From the sums of a pair's components.
inline std::uint8_t blueDifference(int r, int g, int b) {
  // The extra bit of shift halves the pair's sums, averaging the two pixels. Each chroma row's
  // coefficients sum to about zero, so any grey pair leaves only kCBias: (128<<16 + 1<<15)>>16 =
  // 128.
  return std::uint8_t((kUR * r + kUG * g + kUB * b + kCBias) >> (kShift + 1));
}
inline std::uint8_t redDifference(int r, int g, int b) {
  return std::uint8_t((kVR * r + kVG * g + kVB * b + kCBias) >> (kShift + 1));
}

// One row of pixel pairs. Cloned for AVX2, where the compiler's vectorised loop is about twice
// as fast again; the loader picks the clone the processor runs.
__attribute__((target_clones("avx2", "default"))) void convertPairs(
    const std::uint8_t* __restrict p, int pairs, std::uint8_t* __restrict y,
    std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  // Each pair spans 8 input bytes in B, G, R, x order, and the x byte is never read; __restrict
  // lets the compiler vectorise without alias checks.
  for (int i = 0; i < pairs; ++i) {
    const int b0 = p[8 * i], g0 = p[8 * i + 1], r0 = p[8 * i + 2];
    const int b1 = p[8 * i + 4], g1 = p[8 * i + 5], r1 = p[8 * i + 6];
    y[2 * i] = luma(r0, g0, b0);
    y[2 * i + 1] = luma(r1, g1, b1);
    u[i] = blueDifference(r0 + r1, g0 + g1, b0 + b1);
    v[i] = redDifference(r0 + r1, g0 + g1, b0 + b1);
  }
}

}  // namespace

void bgrxToY42b(const std::uint8_t* bgrx, int stride, int width, int rows, const Y42bPlanes& out) {
  // Width 5 gives 2 pairs covering pixels 0..3, and pixel 4 is handled below, so a chroma row
  // holds (width+1)/2 samples.
  const int pairs = width / 2;
  for (int row = 0; row < rows; ++row) {
    // Widening before the multiply keeps row × stride out of int range on large frames.
    const std::uint8_t* p = bgrx + std::ptrdiff_t(row) * stride;
    std::uint8_t* y = out.y + std::ptrdiff_t(row) * out.yStride;
    std::uint8_t* u = out.u + std::ptrdiff_t(row) * out.uStride;
    std::uint8_t* v = out.v + std::ptrdiff_t(row) * out.vStride;
    convertPairs(p, pairs, y, u, v);
    if (width % 2) {
      // The last pixel alone: its chroma is that of a pair of itself.
      const std::uint8_t* last = p + 4 * (width - 1);
      const int b = last[0], g = last[1], r = last[2];
      y[width - 1] = luma(r, g, b);
      // Doubling the components lets the pair's extra shift give this pixel's own chroma.
      u[pairs] = blueDifference(2 * r, 2 * g, 2 * b);
      v[pairs] = redDifference(2 * r, 2 * g, 2 * b);
    }
  }
}

// --- the element ---

namespace {

struct BgrxToY42b {
  GstVideoFilter parent;
};
struct BgrxToY42bClass {
  GstVideoFilterClass parent;
};

// The caps on the other side: the same size, rate and aspect in the other pixel format.
GstCaps* transformCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                       GstCaps* filter) {
  // Size, rate and aspect are copied unchanged; only the format and its colour fields are
  // replaced. Sink-side BGRx caps become Y42B with bt709, and source-side caps become BGRx.
  GstCaps* other = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
    gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", nullptr);
    if (direction == GST_PAD_SINK)
      gst_structure_set(s, "format", G_TYPE_STRING, "Y42B", "colorimetry", G_TYPE_STRING, "bt709",
                        nullptr);
    else
      gst_structure_set(s, "format", G_TYPE_STRING, "BGRx", nullptr);
    other = gst_caps_merge_structure(other, s);
  }
  // The intersection keeps the filter's order of preference; the unfiltered caps are released
  // because the result replaces them.
  if (filter) {
    GstCaps* both = gst_caps_intersect_full(filter, other, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(other);
    other = both;
  }
  return other;
}

// Width and height are taken from the input frame; the output has the same size because
// negotiation keeps it. Success is always reported.
GstFlowReturn transformFrame(GstVideoFilter*, GstVideoFrame* in, GstVideoFrame* out) {
  Y42bPlanes planes{static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)),
                    static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)),
                    static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2)),
                    GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
                    GST_VIDEO_FRAME_PLANE_STRIDE(out, 1),
                    GST_VIDEO_FRAME_PLANE_STRIDE(out, 2)};
  bgrxToY42b(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
             GST_VIDEO_FRAME_PLANE_STRIDE(in, 0), GST_VIDEO_FRAME_WIDTH(in),
             GST_VIDEO_FRAME_HEIGHT(in), planes);
  return GST_FLOW_OK;
}

void classInit(gpointer klass, gpointer) {
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "BGRx to Y42B", "Filter/Converter/Video",
                                        "Screen pictures to BT.709 4:2:2 planes, same size",
                                        "Lumavex");
  gst_element_class_add_pad_template(
      element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                    gst_caps_from_string("video/x-raw,format=BGRx")));
  gst_element_class_add_pad_template(
      element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                    gst_caps_from_string("video/x-raw,format=Y42B")));
  auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
  transform->transform_caps = transformCaps;
  // The base class then runs transformFrame even when both sides' caps compare equal.
  transform->passthrough_on_same_caps = FALSE;
  GST_VIDEO_FILTER_CLASS(klass)->transform_frame = transformFrame;
}

void instanceInit(GTypeInstance*, gpointer) {}

}  // namespace

bool registerBgrxToY42bElement() {
  // The function-local static runs the lambda once, even with concurrent callers, and caches its
  // result, so a failure is also returned on later calls.
  static const bool registered = [] {
    GType type = g_type_register_static_simple(GST_TYPE_VIDEO_FILTER, "LvxBgrxToY42b",
                                               sizeof(BgrxToY42bClass), classInit,
                                               sizeof(BgrxToY42b), instanceInit, GTypeFlags(0));
    // A null plugin registers the element for this process only.
    return type != 0 && gst_element_register(nullptr, "lvxbgrxtoy42b", GST_RANK_NONE, type);
  }();
  return registered;
}

}  // namespace engine
