// A sine played to the default sound output, and the frequency of recorded sound.
#pragma once

#include <cstddef>
#include <memory>

namespace lumavex::test {

// Plays a sine of `frequency_hz` at half scale to the default output of the sound server
// PULSE_SERVER names, from construction until destruction. Throws when it cannot play.
class Tone {
 public:
  explicit Tone(double frequency_hz);
  ~Tone();
  Tone(const Tone&) = delete;
  Tone& operator=(const Tone&) = delete;

 private:
  struct Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

// The strongest frequency (20 Hz to 10 kHz, to about 1 Hz) of interleaved float samples,
// channels mixed; 0 for silence.
double dominantFrequency_hz(const float* samples, std::size_t frames, int channels,
                            int sampleRate_hz);
// Root mean square of interleaved float samples, all channels.
double rms(const float* samples, std::size_t count);

}  // namespace lumavex::test
