/*
 * Plays a live sine through a GStreamer pipeline to the PulseAudio sink, and measures recorded
 * sound: the strongest frequency of a Hann-windowed mono mix, found with the Goertzel algorithm,
 * and an RMS level.
 */
#include "tests/support/tone.h"

#include <gst/gst.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumavex::test {

// Setting the pipeline to NULL before the last unref stops playback and releases the sink.
struct Tone::Pipeline {
  GstElement* element = nullptr;
  ~Pipeline() {
    if (!element) return;
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
};

Tone::Tone(double frequency_hz) : pipeline_(std::make_unique<Pipeline>()) {
  // gst_init may be called again after GStreamer is set up; later calls do nothing.
  gst_init(nullptr, nullptr);
  std::string description = "audiotestsrc is-live=true wave=sine volume=0.5 freq=" +
                            std::to_string(frequency_hz) +
                            " ! audio/x-raw,rate=48000,channels=2 ! pulsesink";
  GError* error = nullptr;
  pipeline_->element = gst_parse_launch(description.c_str(), &error);
  // Any parse error throws; an element returned with it is still released, because pipeline_ is
  // already constructed and its Pipeline destructor runs as the exception leaves.
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot build a tone: " + text);
  }
  // Takes ownership of the floating reference, so the single unref in ~Pipeline balances it.
  gst_object_ref_sink(pipeline_->element);
  gst_element_set_state(pipeline_->element, GST_STATE_PLAYING);
  // Only a failed state change throws; one still in progress after 10 s is left to finish.
  if (gst_element_get_state(pipeline_->element, nullptr, nullptr, 10 * GST_SECOND) ==
      GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("the tone does not play: is the sound server running?");
}

Tone::~Tone() = default;

// Power is measured every 10 Hz from 20 Hz to 10 kHz, then every 0.5 Hz within 10 Hz of the best;
// e.g. a 441 Hz tone peaks near 440 in the first pass and is refined to 441. Nothing above 1e-9
// leaves best at 0, so silence returns 0.
double dominantFrequency_hz(const float* samples, std::size_t frames, int channels,
                            int sampleRate_hz) {
  std::vector<double> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (int c = 0; c < channels; ++c) sum += samples[i * std::size_t(channels) + std::size_t(c)];
    // A Hann window keeps one strong tone from leaking into its neighbours.
    double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(frames));
    mono[i] = w * sum / channels;
  }
  auto power = [&](double f) {
    // Goertzel: the energy of one frequency.
    double coeff = 2 * std::cos(2 * std::numbers::pi * f / sampleRate_hz), s1 = 0, s2 = 0;
    for (double x : mono) {
      double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
  };
  double best = 0, bestPower = 1e-9;
  for (double f = 20; f <= 10000; f += 10) {
    double p = power(f);
    if (p > bestPower) bestPower = p, best = f;
  }
  if (best == 0) return 0;
  for (double f = best - 10; f <= best + 10; f += 0.5) {
    double p = power(f);
    if (p > bestPower) bestPower = p, best = f;
  }
  return best;
}

// `count` is the number of samples, all channels together, not the number of frames.
double rms(const float* samples, std::size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(count));
}

}  // namespace lumavex::test
