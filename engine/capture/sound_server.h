// Whether the sound server answers, asked directly of libpulse (PulseAudio, or PipeWire's
// PulseAudio service) before a loopback pipeline is built. pulsesrc keeps a thread and two
// descriptors of every start that fails to reach the server, so a loopback that retried with
// pulsesrc alone while the server is away would leak them once a second.
#pragma once

#include <chrono>
#include <string>

#include "engine/core/clock.h"

namespace engine {

// Connects to the server the environment names (PULSE_SERVER, the user's runtime folder, ...)
// without starting one, and disconnects. True once it answers; false with a sentence in `why`
// when it refuses, is not there or does not answer within `limit` on `clock`. Blocks the calling
// thread for at most `limit`; takes no thread and leaves no descriptor behind.
bool soundServerAnswers(const Clock& clock, std::chrono::milliseconds limit, std::string* why);

}  // namespace engine
