// How sound travels to receivers, kept in this one place so that it can change alone.
//
// Two codings, chosen per receiver from the audio version its ndi_version announced:
//   "sowt"  16-bit little-endian PCM, interleaved, in audio messages of version 3: what open
//           receivers and the 3.x runtimes play, and all that a receiver that never announced a
//           version gets.
//   "fowt"  one 32-bit float per channel, that channel's peak in the block, then the samples as
//           interleaved 16-bit integers scaled to it (a sample is integer * peak / 32767); a
//           block silent on every channel is the peaks alone. What the 5.x and 6.x runtimes
//           play: they announce audio version 4 and 5, and drop "sowt" without a word.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ndi {

enum class AudioCoding { kSowt, kFowt };

// What goes on the wire for one coding: the FourCC and the audio message's version.
struct AudioWire {
  AudioCoding coding = AudioCoding::kSowt;
  std::uint32_t fourcc = 0;
  std::uint16_t messageVersion = 0;
  bool operator==(const AudioWire&) const = default;
};

// The coding for a receiver that announced `audioVersion` in its ndi_version (0: none, or not a
// number). Each runtime is answered as its own senders answer it: 3 and below "sowt" in version
// 3; 4 (the 5.x runtimes) "fowt" in version 3; 5 and above (6.x) "fowt" in version 5.
AudioWire audioWireFor(std::uint32_t audioVersion);

// From interleaved float32 in [-1, 1] (clipped outside, NaN as silence) with `channels`
// channels to the coding's payload, replacing `out`.
void encodeAudio(AudioCoding coding, std::span<const float> interleaved, int channels,
                 std::vector<std::uint8_t>* out);

// From a payload in either coding back to interleaved float32. False with `error` for an
// unknown FourCC or a payload whose size or peaks do not fit its header.
bool decodeAudio(std::uint32_t fourcc, std::span<const std::uint8_t> payload, int channels,
                 int samplesPerChannel, std::vector<float>* interleaved, std::string* error);

}  // namespace ndi
