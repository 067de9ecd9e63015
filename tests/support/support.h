// Test support: the real servers and the checks that end-to-end tests of Lumavex share.
//
// Each fixture starts what it needs itself, on a free display number or in a private folder,
// so tests pass as root on a machine with no display and no sound server running, and never
// touch a desktop's own servers:
// - XServer: Xvfb with one monitor, or Xorg with the dummy driver and two monitors side by side
//   (outputs DUMMY0, primary at 0,0, and DUMMY1 at 1280,0; both 1280x720), with xrandr to
//   change modes and switch outputs off and on;
// - SoundServer: a private PulseAudio with a null sink as default output, stoppable and
//   restartable on the same address;
// - PictureWindow: a known picture (four coloured quadrants) shown over part of the screen;
// - Tone: a sine played to the default output through GStreamer;
// - readImage / dominantFrequency_hz: reading pixels back and finding a tone's frequency;
// - eventually / readFile: waiting for a condition, reading a file whole.
//
// Fixtures put themselves in the environment (DISPLAY, PULSE_SERVER) with makeCurrent(), so
// code under test finds them as it would find a desktop's.
//
// Threads: none of its own; GStreamer's for the tone.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/pictures.h"
#include "tests/support/sound_server.h"
#include "tests/support/tone.h"
#include "tests/support/waiting.h"
#include "tests/support/x_server.h"
