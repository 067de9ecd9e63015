// Building, starting and stopping the engine's GStreamer pipelines.
//
// Every pipeline runs on the system's monotonic clock, so a buffer's running time plus the
// pipeline's base time is a CLOCK_MONOTONIC timestamp comparable across pipelines.
#pragma once

#include <optional>
#include <string>

#include "engine/core/gst_ref.h"

namespace engine {

// Initialises GStreamer once per process; false (with the reason logged) when it cannot.
bool initGStreamer();

// A pipeline from a gst-launch description, named `name`, on the monotonic system clock.
ElementRef makePipeline(const std::string& description, const char* name, std::string* why);
// The element called `name` inside `bin`.
ElementRef child(const ElementRef& bin, const char* name);
// Sets PLAYING and waits (up to a few seconds) until it is. False with a reason if it fails.
bool play(const ElementRef& pipeline, std::string* why);
// Sets NULL, which stops every streaming thread of the pipeline before it returns.
void shutDown(const ElementRef& pipeline);
// The first error message waiting on the pipeline's bus, if any; drains the bus.
std::optional<std::string> pipelineError(const ElementRef& pipeline);

}  // namespace engine
