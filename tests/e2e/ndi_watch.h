// The program's NDI source seen from a receiver on the same machine, as the whole-program tests
// look at it: found by the name the network announces, watched for a while with the engine's
// own receiver, its last picture compared with what the screen showed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/ndi/discovery.h"
#include "engine/ndi/receiver.h"
#include "tests/support/pictures.h"

namespace lumavex::test {

inline constexpr const char* kSourceName = " CORDALIS-Screen-Capture";

// What a receiver saw over a while: the last picture, the formats, and the sound.
struct Seen {
  int width = 0, height = 0;
  double fps = 0;
  std::vector<float> sound;  // the last second, interleaved
  int channels = 0, sampleRate = 0;
  ndi::ReceiverStats stats;
  // The last decoded picture's planes, 4:2:2 (u and v at half the width).
  std::vector<std::uint8_t> y, u, v;

  bool hasPicture() const { return width > 0 && !y.empty(); }
  // The last picture at (x, y) as RGB.
  Rgb at(int x, int y) const;
};

// The program's source as the network announces it, waited for up to 30 s; port 0 when it
// never came.
ndi::FoundSource findProgramSource();

// Connects to `source` and watches it for `duration`.
Seen watch(const ndi::FoundSource& source, std::chrono::milliseconds duration);

// Peak signal-to-noise ratio in dB of the last picture against what it should show: `expected`
// gives the colour at (x, y) of the picture, or nothing where the picture is not compared. 0
// without a picture.
double psnr(const Seen& seen, const std::function<std::optional<Rgb>(int x, int y)>& expected);

}  // namespace lumavex::test
