// The output formats a renderer offers, and the capture formats of a source.
//
// The renderer's lists are fixed: the application stores a choice as an index into them, so an
// entry never moves. Video entry 0 (1920x1080 60p) and audio entry 1 (48 kHz stereo 16-bit) are
// what a first run applies.
//
// Record layouts (media/sdk.h gives the offsets):
// - VideoFormatRecord: formatId = index in the list + 1 (0 marks a record that came from no
//   list); fourcc = the pixel layout the device outputs ('Y42B' for NDI, 'BGRx' for a display);
//   aspect 16:9; scan 0 (progressive); colorimetry 0 (BT.709).
// - AudioFormatRecord: bitsPerSample 16 or 32; channels; sampleRate in Hz; sampleFormat 0 for
//   signed 16-bit integers, 1 for 32-bit float.
//   When applied, bitsPerSample decides: 16 is integer, 32 is float.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "media/sdk.h"

namespace engine {

struct VideoFormat {
  int width = 0;
  int height = 0;
  int rateNumerator = 0;
  int rateDenominator = 1;

  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
  double framesPerSecond() const { return double(rateNumerator) / rateDenominator; }
  std::int64_t framePeriod_ns() const {
    return std::int64_t(1'000'000'000) * rateDenominator / rateNumerator;
  }
};

struct AudioFormat {
  int bitsPerSample = 16;
  int channels = 2;
  int sampleRate_hz = 48000;
  bool isFloat = false;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

std::span<const VideoFormat> rendererVideoFormats();
std::span<const AudioFormat> rendererAudioFormats();
constexpr int kDefaultVideoFormatIndex = 0;
constexpr int kDefaultAudioFormatIndex = 1;

// "1920x1080 59.94p".
std::string videoFormatName(const VideoFormat& f);
// "1920x1080 at 59.94 frames per second, progressive, 16:9, BT.709".
std::string videoFormatDescription(const VideoFormat& f);
// "48 kHz stereo 16-bit", "44.1 kHz mono 32-bit float".
std::string audioFormatName(const AudioFormat& f);

media::VideoFormatRecord toRecord(const VideoFormat& f, int index, std::uint32_t fourcc);
media::AudioFormatRecord toRecord(const AudioFormat& f);
// The format a record describes, or nothing when it describes none we can produce.
std::optional<VideoFormat> fromRecord(const media::VideoFormatRecord& r);
std::optional<AudioFormat> fromRecord(const media::AudioFormatRecord& r);

// Index of `f` in the renderer's list, or -1.
int indexOf(const VideoFormat& f);

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}

}  // namespace engine
