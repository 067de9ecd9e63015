/*
 * Makes one connection attempt on a private libpulse main loop: connect without autospawning a
 * server, then run the loop one step at a time until the context is ready, fails or ends, or the
 * deadline on the given clock passes. The unique_ptr deleters disconnect and free the context and
 * the loop on every return.
 */
#include "engine/capture/sound_server.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <memory>

namespace engine {
namespace {

struct FreeMainloop {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ReleaseContext {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

}  // namespace

bool soundServerAnswers(const Clock& clock, std::chrono::milliseconds limit, std::string* why) {
  std::unique_ptr<pa_mainloop, FreeMainloop> loop(pa_mainloop_new());
  if (!loop) {
    *why = "out of memory for a sound server connection";
    return false;
  }
  // Declared after the loop, so that it goes first.
  std::unique_ptr<pa_context, ReleaseContext> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "Lumavex"));
  if (!context) {
    *why = "out of memory for a sound server connection";
    return false;
  }
  const auto failed = [&] {
    *why = pa_strerror(pa_context_errno(context.get()));
    return false;
  };
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return failed();
  }
  const std::int64_t deadline_ns = clock.now_ns() + std::chrono::nanoseconds(limit).count();
  while (true) {
    switch (pa_context_get_state(context.get())) {
      case PA_CONTEXT_READY:
        return true;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return failed();
      default:
        break;
    }
    // Example: with a 500 ms limit and 120 ms gone, the loop may block for at most 380000 µs, so
    // no single step passes the deadline.
    const std::int64_t left_us = (deadline_ns - clock.now_ns()) / 1000;
    if (left_us <= 0) {
      *why = "the sound server did not answer in time";
      return false;
    }
    // Prepare, poll and dispatch make one loop step; a negative result from any of them ends the
    // attempt.
    if (pa_mainloop_prepare(loop.get(), int(left_us)) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
        pa_mainloop_dispatch(loop.get()) < 0) {
      *why = "the connection to the sound server failed";
      return false;
    }
  }
}

}  // namespace engine
