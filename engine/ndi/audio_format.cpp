/*
 * Turns interleaved float blocks into either audio payload and back, writing and reading every
 * integer and float byte by byte in little-endian order, so the result does not depend on the
 * host. encodeAudio and decodeAudio pick the coding and call the helpers in the unnamed namespace.
 * audioWireFor maps a receiver's announced audio version to the coding and message version to
 * send.
 */
#include "engine/ndi/audio_format.h"

#include <cmath>
#include <cstring>

#include "engine/ndi/wire.h"

namespace ndi {
namespace {

float cleanSample(float sample) {
  // NaN becomes 0 and anything outside [-1, 1] is clamped, so the integer conversions that follow
  // cannot overflow.
  return std::isnan(sample) ? 0.0f : std::fmin(std::fmax(sample, -1.0f), 1.0f);
}

void putInt16(std::int16_t value, std::uint8_t* at) {
  at[0] = std::uint8_t(value);
  at[1] = std::uint8_t(std::uint16_t(value) >> 8);
}

std::int16_t getInt16(const std::uint8_t* at) {
  // Reads back what putInt16 wrote: the bytes FE FF give 0xFFFE, which the cast turns into -2.
  return std::int16_t(at[0] | at[1] << 8);
}

void putFloat(float value, std::uint8_t* at) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(bits >> (8 * i));
}

float getFloat(const std::uint8_t* at) {
  const std::uint32_t bits = std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 |
                             std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void encodeSowt(std::span<const float> interleaved, std::vector<std::uint8_t>* out) {
  out->resize(interleaved.size() * 2);
  std::uint8_t* at = out->data();
  for (const float sample : interleaved) {
    // Full scale maps to ±32767, never -32768; 0.5 gives 16383.5, which lrintf rounds to the even
    // 16384 under the default rounding mode.
    putInt16(std::int16_t(std::lrintf(cleanSample(sample) * 32767.0f)), at);
    at += 2;
  }
}

void encodeFowt(std::span<const float> interleaved, int channels, std::vector<std::uint8_t>* out) {
  // Samples past the last whole frame are left out: 7 samples on 2 channels give 3 per channel,
  // and the seventh is never encoded.
  const std::size_t perChannel = interleaved.size() / std::size_t(channels);
  std::vector<float> peaks(std::size_t(channels), 0.0f);
  bool silent = true;
  for (std::size_t i = 0; i < perChannel * std::size_t(channels); ++i) {
    float& peak = peaks[i % std::size_t(channels)];
    peak = std::fmax(peak, std::fabs(cleanSample(interleaved[i])));
  }
  for (const float peak : peaks) silent = silent && peak == 0.0f;
  // For example, 2 channels of 480 frames that are not silent take 8 bytes of peaks plus 1920
  // bytes of samples.
  out->resize(std::size_t(channels) * 4 + (silent ? 0 : perChannel * std::size_t(channels) * 2));
  std::uint8_t* at = out->data();
  for (const float peak : peaks) {
    putFloat(peak, at);
    at += 4;
  }
  if (silent) return;
  std::vector<float> gains(static_cast<std::size_t>(channels));
  for (std::size_t c = 0; c < gains.size(); ++c) {
    // Each channel is scaled so that its own peak becomes 32767: with a peak of 0.5, a sample of
    // 0.25 becomes 16383.5 and then 16384. A channel whose peak is 0 keeps a gain of 0 and writes
    // zeros.
    gains[c] = peaks[c] > 0.0f ? 32767.0f / peaks[c] : 0.0f;
  }
  for (std::size_t i = 0; i < perChannel * std::size_t(channels); ++i) {
    const float scaled = cleanSample(interleaved[i]) * gains[i % std::size_t(channels)];
    putInt16(std::int16_t(std::lrintf(std::fmin(std::fmax(scaled, -32767.0f), 32767.0f))), at);
    at += 2;
  }
}

std::string sizeError(std::size_t bytes, int channels, int samplesPerChannel) {
  return "audio payload of " + std::to_string(bytes) + " bytes for " + std::to_string(channels) +
         " channels of " + std::to_string(samplesPerChannel) + " samples";
}

}  // namespace

AudioWire audioWireFor(std::uint32_t audioVersion) {
  if (audioVersion >= 5) return {AudioCoding::kFowt, kFourccFowt, 5};
  if (audioVersion == 4) return {AudioCoding::kFowt, kFourccFowt, 3};
  return {AudioCoding::kSowt, kFourccSowt, 3};
}

void encodeAudio(AudioCoding coding, std::span<const float> interleaved, int channels,
                 std::vector<std::uint8_t>* out) {
  // With no channels there is nothing to divide the peaks by, so "sowt", which does not use the
  // count, is written instead.
  if (coding == AudioCoding::kFowt && channels > 0) {
    encodeFowt(interleaved, channels, out);
  } else {
    encodeSowt(interleaved, out);
  }
}

bool decodeAudio(std::uint32_t fourcc, std::span<const std::uint8_t> payload, int channels,
                 int samplesPerChannel, std::vector<float>* interleaved, std::string* error) {
  if (fourcc != kFourccSowt && fourcc != kFourccFowt) {
    *error = "audio in " + fourccText(fourcc) + " is not decoded";
    return false;
  }
  if (channels <= 0 || samplesPerChannel < 0) {
    *error = sizeError(payload.size(), channels, samplesPerChannel);
    return false;
  }
  const std::size_t samples = std::size_t(channels) * std::size_t(samplesPerChannel);
  if (fourcc == kFourccSowt) {
    if (payload.size() != samples * 2) {
      *error = sizeError(payload.size(), channels, samplesPerChannel);
      return false;
    }
    interleaved->resize(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      (*interleaved)[i] = float(getInt16(&payload[2 * i])) / 32767.0f;
    }
    return true;
  }
  const std::size_t scalesBytes = std::size_t(channels) * 4;
  // A payload holding only the peaks is the silent block; any other size must also hold every
  // sample.
  const bool silent = payload.size() == scalesBytes;
  if (!silent && payload.size() != scalesBytes + samples * 2) {
    *error = sizeError(payload.size(), channels, samplesPerChannel);
    return false;
  }
  std::vector<float> gains(static_cast<std::size_t>(channels));
  for (std::size_t c = 0; c < gains.size(); ++c) {
    const float peak = getFloat(&payload[4 * c]);
    if (!std::isfinite(peak)) {
      *error = "audio block with a channel's peak that is not a number";
      return false;
    }
    // This inverts the encoder's scale: with a peak of 0.5, the integer 16384 comes back as about
    // 0.25.
    gains[c] = peak / 32767.0f;
  }
  // The buffer is zeroed first, so a silent block returns all zeros.
  interleaved->assign(samples, 0.0f);
  if (silent) return true;
  const std::uint8_t* at = payload.data() + scalesBytes;
  for (std::size_t i = 0; i < samples; ++i, at += 2) {
    (*interleaved)[i] = float(getInt16(at)) * gains[i % std::size_t(channels)];
  }
  return true;
}

}  // namespace ndi
