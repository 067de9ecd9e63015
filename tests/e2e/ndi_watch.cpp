/*
 * Finds the program's NDI source by the end of its announced name, then connects the engine's
 * receiver to it for a set time, keeping the last picture's Y, U and V planes and the last second
 * of interleaved sound in a Seen. The receiver's callbacks run on its own thread and write under a
 * mutex. Colours are converted to RGB only afterwards, by Seen::at, which psnr samples against an
 * expected colour function.
 */
#include "tests/e2e/ndi_watch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/support/waiting.h"

namespace lumavex::test {
namespace {

// HD pictures travel as BT.709, limited range.
Rgb yuvToRgb(int y, int u, int v) {
  // Limited range maps luma 16 to black and 235 to white: y 235 with u and v at 128 gives c = 219
  // * 1.164 ≈ 254.9, so all three channels round to 255.
  const double c = (y - 16) * 1.164, d = u - 128, e = v - 128;
  auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {clamp(c + 1.793 * e), clamp(c - 0.213 * d - 0.533 * e), clamp(c + 2.112 * d)};
}

void copyPlane(const AVFrame* f, int plane, int width, int height, std::vector<std::uint8_t>* to) {
  // The frame's rows are copied one by one because linesize may be wider than the picture; only
  // the first width bytes of each row are kept.
  to->resize(std::size_t(width) * std::size_t(height));
  for (int row = 0; row < height; ++row)
    std::memcpy(to->data() + std::size_t(row) * std::size_t(width),
                f->data[plane] + std::ptrdiff_t(row) * f->linesize[plane], std::size_t(width));
}

}  // namespace

Rgb Seen::at(int col, int row) const {
  const std::size_t luma = std::size_t(row) * std::size_t(width) + std::size_t(col);
  // The chroma planes are half as wide but full height, so column 7 of row 3 reads chroma index 3
  // * (width / 2) + 3.
  const std::size_t chroma = std::size_t(row) * std::size_t(width / 2) + std::size_t(col / 2);
  return yuvToRgb(y[luma], u[chroma], v[chroma]);
}

ndi::FoundSource findProgramSource() {
  const std::string ending = std::string(kSourceName) + ")";
  ndi::FoundSource found;
  eventually(
      [&] {
        std::vector<ndi::FoundSource> sources;
        std::string error;
        ndi::browseSources(engine::systemClock(), std::chrono::seconds(2), &sources, &error);
        // A name matches when it ends in kSourceName followed by ")" and has at least one more
        // character before that; a later match in the list replaces an earlier one.
        for (const auto& s : sources)
          if (s.name.size() > ending.size() + 1 &&
              s.name.compare(s.name.size() - ending.size(), ending.size(), ending) == 0)
            found = s;
        return found.port != 0;
      },
      std::chrono::seconds(30));
  return found;
}

Seen watch(const ndi::FoundSource& source, std::chrono::milliseconds duration) {
  Seen seen;
  std::mutex mutex;
  ndi::ReceiverConfig config;
  config.host = source.address;
  config.port = source.port;
  // Only the planes are copied on the receiver's thread; colours are worked out when asked.
  ndi::Receiver receiver(
      config, engine::systemClock(),
      [&](const ndi::ReceivedVideo& v) {
        if (!v.picture) return;
        std::lock_guard lock(mutex);
        seen.width = int(v.header.width);
        seen.height = int(v.header.height);
        copyPlane(v.picture, 0, seen.width, seen.height, &seen.y);
        copyPlane(v.picture, 1, seen.width / 2, seen.height, &seen.u);
        copyPlane(v.picture, 2, seen.width / 2, seen.height, &seen.v);
      },
      [&](const ndi::ReceivedAudio& a) {
        std::lock_guard lock(mutex);
        seen.channels = int(a.header.channels);
        seen.sampleRate = int(a.header.sampleRate);
        seen.sound.insert(seen.sound.end(), a.samples.begin(), a.samples.end());
        // At most one second of sound is kept, oldest samples first out: at 48000 Hz in stereo
        // that is 96000 floats.
        const std::size_t keep = std::size_t(seen.sampleRate) * std::size_t(seen.channels);
        if (seen.sound.size() > keep) seen.sound.erase(seen.sound.begin(), seen.sound.end() - keep);
      });
  std::string error;
  // The picture then stays empty, so hasPicture is false and the error is the only stat set.
  if (!receiver.start(&error)) {
    seen.stats.lastError = "cannot connect: " + error;
    return seen;
  }
  std::this_thread::sleep_for(duration);
  seen.stats = receiver.stats();
  seen.fps = seen.stats.framesPerSecond;
  receiver.stop();
  return seen;
}

double psnr(const Seen& seen, const std::function<std::optional<Rgb>(int x, int y)>& expected) {
  if (!seen.hasPicture()) return 0;
  double squared = 0;
  std::size_t n = 0;
  // Only every second pixel of every second row is compared.
  for (int y = 0; y < seen.height; y += 2)
    for (int x = 0; x < seen.width; x += 2) {
      const std::optional<Rgb> b = expected(x, y);
      if (!b) continue;
      const Rgb a = seen.at(x, y);
      for (int d : {a.r - b->r, a.g - b->g, a.b - b->b}) squared += double(d) * d;
      n += 3;
    }
  // When expected skips every sampled pixel, the result is 0.
  if (n == 0) return 0;
  const double mse = squared / double(n);
  // An exact match gives 99 dB instead of dividing by zero; an mse of 20.7 gives 10 * log10(65025
  // / 20.7) ≈ 35 dB, the threshold the tests use.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace lumavex::test
