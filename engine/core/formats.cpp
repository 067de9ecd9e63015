/*
 * Holds the renderer's fixed video and audio lists and converts formats to display names, to SDK
 * records, and back from records. Incoming records are checked before they become formats:
 * fromRecord returns nothing for a size, rate, sample size, channel count or sample rate out of
 * range. indexOf and the list accessors share the same kVideo table.
 */
#include "engine/core/formats.h"

#include <array>
#include <cstdio>

namespace engine {

namespace {
// Entries keep their positions, so a new format can only be appended.
constexpr std::array kVideo = {
    VideoFormat{1920, 1080, 60, 1},       VideoFormat{1920, 1080, 60000, 1001},
    VideoFormat{1920, 1080, 50, 1},       VideoFormat{1920, 1080, 30, 1},
    VideoFormat{1920, 1080, 30000, 1001}, VideoFormat{1920, 1080, 25, 1},
    VideoFormat{1280, 720, 60, 1},        VideoFormat{1280, 720, 60000, 1001},
    VideoFormat{1280, 720, 50, 1},        VideoFormat{3840, 2160, 30, 1},
    VideoFormat{3840, 2160, 25, 1},
};
constexpr std::array kAudio = {
    AudioFormat{32, 2, 48000, true},  AudioFormat{16, 2, 48000, false},
    AudioFormat{16, 2, 44100, false}, AudioFormat{32, 2, 44100, true},
    AudioFormat{16, 1, 48000, false},
};

// A whole rate prints as an integer, and any other rate to two decimals: 60/1 gives "60", while
// 60000/1001 leaves a remainder and gives "59.94". The denominator must be nonzero; the table and
// fromRecord both ensure that.
std::string rateText(const VideoFormat& f) {
  char buf[32];
  if (f.rateNumerator % f.rateDenominator == 0)
    std::snprintf(buf, sizeof buf, "%d", f.rateNumerator / f.rateDenominator);
  else
    std::snprintf(buf, sizeof buf, "%.2f", f.framesPerSecond());
  return buf;
}
}  // namespace

std::span<const VideoFormat> rendererVideoFormats() {
  return kVideo;
}
std::span<const AudioFormat> rendererAudioFormats() {
  return kAudio;
}

std::string videoFormatName(const VideoFormat& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height) + " " + rateText(f) + "p";
}

std::string videoFormatDescription(const VideoFormat& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height) + " at " + rateText(f) +
         " frames per second, progressive, 16:9, BT.709";
}

std::string audioFormatName(const AudioFormat& f) {
  char rate[16];
  // 48000 Hz prints as "48", while 44100 Hz leaves a remainder and prints as "44.1".
  if (f.sampleRate_hz % 1000 == 0)
    std::snprintf(rate, sizeof rate, "%d", f.sampleRate_hz / 1000);
  else
    std::snprintf(rate, sizeof rate, "%.1f", f.sampleRate_hz / 1000.0);
  // Only one and two channels have names; six channels print as "6 channels".
  std::string channels = f.channels == 1   ? "mono"
                         : f.channels == 2 ? "stereo"
                                           : std::to_string(f.channels) + " channels";
  return std::string(rate) + " kHz " + channels + " " + std::to_string(f.bitsPerSample) + "-bit" +
         (f.isFloat ? " float" : "");
}

media::VideoFormatRecord toRecord(const VideoFormat& f, int index, std::uint32_t pixelLayout) {
  media::VideoFormatRecord r;
  // A format missing from the list arrives with index -1, which gives formatId 0.
  r.formatId = index + 1;
  r.fourcc = pixelLayout;
  r.width = f.width;
  r.height = f.height;
  r.rateNumerator = f.rateNumerator;
  r.rateDenominator = f.rateDenominator;
  // The aspect is 16:9 for every size, including one that is not 16:9.
  r.aspectNumerator = 16;
  r.aspectDenominator = 9;
  return r;
}

media::AudioFormatRecord toRecord(const AudioFormat& f) {
  media::AudioFormatRecord r;
  r.bitsPerSample = f.bitsPerSample;
  r.channels = f.channels;
  r.sampleRate = f.sampleRate_hz;
  r.sampleFormat = f.isFloat ? 1 : 0;
  return r;
}

std::optional<VideoFormat> fromRecord(const media::VideoFormatRecord& r) {
  // Sizes beyond 8K or odd widths (4:2:2 needs pairs) are refused rather than half-produced.
  if (r.width < 16 || r.height < 16 || r.width > 7680 || r.height > 4320 || r.width % 2) return {};
  // Rejecting a denominator of zero or less here keeps the division below from dividing by zero.
  if (r.rateNumerator <= 0 || r.rateDenominator <= 0) return {};
  double fps = double(r.rateNumerator) / r.rateDenominator;
  // 60000/1001 gives about 59.94 and passes; 1/2 gives 0.5 and is refused.
  if (fps < 1 || fps > 240) return {};
  return VideoFormat{r.width, r.height, r.rateNumerator, r.rateDenominator};
}

std::optional<AudioFormat> fromRecord(const media::AudioFormatRecord& r) {
  // The sample size decides: 16 bits are integers, 32 bits are floats, whatever sampleFormat
  // says, so a record whose first field a caller rewrote still means one thing.
  if (r.bitsPerSample != 16 && r.bitsPerSample != 32) return {};
  bool isFloat = r.bitsPerSample == 32;
  if (r.channels < 1 || r.channels > 8) return {};
  if (r.sampleRate < 8000 || r.sampleRate > 192000) return {};
  return AudioFormat{r.bitsPerSample, r.channels, r.sampleRate, isFloat};
}

// The comparison covers all four fields, so {1920, 1080, 120, 2} returns -1 even though its rate
// equals 60/1.
int indexOf(const VideoFormat& f) {
  for (std::size_t i = 0; i < kVideo.size(); ++i)
    if (kVideo[i] == f) return int(i);
  return -1;
}

}  // namespace engine
