/*
 * Builds GStreamer pipelines from launch descriptions, starts and stops them, and turns bus
 * messages into one-line reasons. Every builder first passes through initGStreamer, which runs
 * once per process and caches its answer. play relies on pipelineError to say why a start failed,
 * and that call drains the bus as it reads it.
 */
#include "engine/core/pipeline.h"

#include <mutex>

#include "engine/core/log.h"
#include "engine/core/x11.h"

namespace engine {

bool initGStreamer() {
  // A function-local static is initialised once even when several threads call, so gst_init_check
  // runs a single time and a failure is remembered: later calls return false without trying again.
  static bool ok = [] {
    installXErrorHandler();  // before any element opens an X connection
    GError* raw = nullptr;
    bool done = gst_init_check(nullptr, nullptr, &raw);
    auto error = ErrorRef::adopt(raw);
    if (!done) {
      log.warn("GStreamer cannot start: %s", error ? error->message : "unknown reason");
      return false;
    }
    return true;
  }();
  return ok;
}

ElementRef makePipeline(const std::string& description, const char* name, std::string* why) {
  if (!initGStreamer()) {
    *why = "GStreamer is not available";
    return {};
  }
  GError* raw = nullptr;
  auto pipeline = adoptFloating(gst_parse_launch(description.c_str(), &raw));
  auto error = ErrorRef::adopt(raw);
  // gst_parse_launch can return a pipeline and still set an error for a problem it could recover
  // from; any error at all refuses the pipeline here.
  if (!pipeline || error) {
    *why = error ? error->message : "cannot build " + description;
    log.warn("cannot build pipeline %s: %s", name, error ? error->message : "unknown reason");
    return {};
  }
  gst_object_set_name(GST_OBJECT(pipeline.get()), name);
  auto clock = ClockRef::adopt(gst_system_clock_obtain());
  // The pipeline is told to use the system clock from now on, rather than choosing a clock itself
  // when it starts.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
  log.debug("pipeline %s: %s", name, description.c_str());
  return pipeline;
}

ElementRef child(const ElementRef& bin, const char* name) {
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(bin.get()), name));
}

bool play(const ElementRef& pipeline, std::string* why) {
  GstStateChangeReturn r = gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // A live or still-prerolling pipeline answers ASYNC; this waits at most five seconds, and an
  // answer still ASYNC after that means the start timed out.
  if (r == GST_STATE_CHANGE_ASYNC)
    r = gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND);
  if (r == GST_STATE_CHANGE_FAILURE || r == GST_STATE_CHANGE_ASYNC) {
    std::string reason = pipelineError(pipeline).value_or(
        r == GST_STATE_CHANGE_ASYNC ? "it did not start in time" : "it refused to start");
    *why = reason;
    log.debug("pipeline %s did not start: %s", GST_OBJECT_NAME(pipeline.get()), reason.c_str());
    // A failed start is wound back to NULL, so no streaming thread of a half-started pipeline
    // keeps running.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return false;
  }
  return true;
}

void shutDown(const ElementRef& pipeline) {
  if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

std::optional<std::string> pipelineError(const ElementRef& pipeline) {
  std::optional<std::string> first;
  auto bus = BusRef::adopt(gst_element_get_bus(pipeline.get()));
  // Everything is popped, so messages nobody reads never pile up on the bus.
  while (auto message = MessageRef::adopt(gst_bus_pop(bus.get()))) {
    auto type = GST_MESSAGE_TYPE(message.get());
    // Once a reason is found, later messages are only popped and dropped; only ERROR and EOS can
    // give a reason.
    if (first || (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS)) continue;
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) {
      first = "the stream ended";
      continue;
    }
    GError* raw = nullptr;
    gchar* rawDebug = nullptr;
    gst_message_parse_error(message.get(), &raw, &rawDebug);
    auto error = ErrorRef::adopt(raw);
    GCharPtr debug(rawDebug);
    first = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message.get()))) + ": " +
            (error ? error->message : "error");
    log.debug("%s (%s)", first->c_str(), debug ? debug.get() : "");
  }
  return first;
}

}  // namespace engine
