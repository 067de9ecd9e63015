// How sound travels to receivers, kept in this one place so that it can change alone.
// It is 16-bit little-endian PCM, interleaved ("sowt"): what open receivers decode. The
// official sender's "fowt" is not plain PCM and is not understood well enough to produce.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ndi {

// The FourCC of what encodeAudio writes.
std::uint32_t audioFourcc();

// From interleaved float32 in [-1, 1] (clipped outside) to the wire payload, replacing `out`.
void encodeAudio(std::span<const float> interleaved, std::vector<std::uint8_t>* out);

// From a payload back to interleaved float32. False with `error` for an unknown FourCC or a
// payload whose size does not match channels * samplesPerChannel.
bool decodeAudio(std::uint32_t fourcc, std::span<const std::uint8_t> payload, int channels,
                 int samplesPerChannel, std::vector<float>* interleaved, std::string* error);

}  // namespace ndi
