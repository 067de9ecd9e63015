// The media engine: the capture source and renderer classes of media/sdk.h, on GStreamer, X11
// and the sound server, built as the module liblumavex-engine.so that the component runtime
// loads on first use (and as the static library lumavex_engine for tests).
//
// Capture source (capture/capture_source.h): one monitor (read with XShm by a thread of ours,
// never grabbing the X server), the loopback of the default sound output (pulsesrc on the
// default sink's monitor) or silence, a live preview drawn into the application's window, and a
// FrameHub that renderers subscribe to, so one capture feeds any number of outputs. Renderer
// (output/renderer.h): converts to its format and hands frames to the NDI sender (ndi/) or shows
// them full screen on a monitor.
//
// README.md beside this file is the one-page map: folders, threads, queues and their drop
// policies, and how a frame travels from the screen to the network.
//
// Environment: LUMAVEX_ENGINE_DEBUG=1 logs what the engine does (pipelines built, devices
// chosen, X errors ignored) besides the warnings it always writes to stderr ("engine: ...").
// DISPLAY picks the X display; the sound server is the one libpulse finds (PULSE_SERVER).
// LUMAVEX_NDI_BIND sets the address the NDI sender listens on (every interface by default).
// LUMAVEX_NDI_PUBLISH=0 keeps the NDI sender from announcing its source with mDNS (Avahi); by
// default it announces, so that receivers find the program by name. Tests set it to 0.
//
// The engine installs an Xlib error handler that logs and carries on (x11.h), because Xlib's
// default would end the program over a window destroyed under a sink.
#pragma once

#include <cstddef>

#include "platform/com/com.h"

namespace engine {

// The classes the module serves: the capture source and the renderer.
const com::ClassEntry* moduleClasses(std::size_t* count);

}  // namespace engine
