#include "engine/ndi/audio_format.h"

#include <cmath>

#include "engine/ndi/wire.h"

namespace ndi {

std::uint32_t audioFourcc() {
  return kFourccSowt;
}

void encodeAudio(std::span<const float> interleaved, std::vector<std::uint8_t>* out) {
  out->resize(interleaved.size() * 2);
  std::uint8_t* at = out->data();
  for (const float sample : interleaved) {
    // NaN becomes silence rather than whatever lrintf makes of it.
    const float clipped = std::isnan(sample) ? 0.0f : std::fmin(std::fmax(sample, -1.0f), 1.0f);
    const auto value = std::int16_t(std::lrintf(clipped * 32767.0f));
    *at++ = std::uint8_t(value);
    *at++ = std::uint8_t(std::uint16_t(value) >> 8);
  }
}

bool decodeAudio(std::uint32_t fourcc, std::span<const std::uint8_t> payload, int channels,
                 int samplesPerChannel, std::vector<float>* interleaved, std::string* error) {
  if (fourcc != kFourccSowt) {
    *error = "audio in " + fourccText(fourcc) + " is not decoded";
    return false;
  }
  const std::size_t samples = std::size_t(channels) * std::size_t(samplesPerChannel);
  if (channels <= 0 || samplesPerChannel < 0 || payload.size() != samples * 2) {
    *error = "audio payload of " + std::to_string(payload.size()) + " bytes for " +
             std::to_string(channels) + " channels of " + std::to_string(samplesPerChannel) +
             " samples";
    return false;
  }
  interleaved->resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto value = std::int16_t(payload[2 * i] | payload[2 * i + 1] << 8);
    (*interleaved)[i] = float(value) / 32767.0f;
  }
  return true;
}

}  // namespace ndi
