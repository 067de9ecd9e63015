// The screen-cast portal (org.freedesktop.portal.ScreenCast), which is how a program sees the
// screen on a Wayland desktop: the XWayland root window holds none of the native windows. One
// object holds at most one portal session that casts one monitor, and hands out the PipeWire
// remote and node that the session's pictures come from (pipewire_capture.h reads them).
//
// The conversation: CreateSession, SelectSources (monitors only, one, the pointer drawn in when
// the portal offers it, else as metadata; persist_mode 2 with the restore token of an earlier
// session, so that the portal asks the person only once per monitor), Start, then
// OpenPipeWireRemote twice: one connection reads the pictures, the other watches the stream. Each
// of the first three answers through a Response signal on a request object; the session's Closed
// signal says when the desktop ended the cast (the person stopped sharing, the monitor went away).
//
// Threads: the owner (the capture source's control thread) calls open(), close(), status() and
// takeRemote(). The conversation runs on "lvx-src-portal", which owns a D-Bus connection of its
// own and a GLib main context of its own, so that the portal's signals are dispatched there and
// nowhere else, and a dialog that waits minutes for the person holds up no other thread.
// `changed` is called on that thread after every change of status(); it must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/core/log.h"
#include "engine/core/unique_fd.h"
#include "engine/core/worker.h"

typedef struct _GCancellable GCancellable;
typedef struct _GMainContext GMainContext;

namespace engine {

// The two connections to PipeWire the portal opens for a session: one that reads the monitor's
// pictures (pipewire_capture.h), one that watches its node (pipewire_node_watch.h).
struct CastRemotes {
  UniqueFd pictures;
  UniqueFd watch;
};

class PortalScreenCast {
 public:
  enum class Phase {
    Idle,       // no session: never opened, or closed
    Asking,     // the conversation runs (the portal may be showing its dialog)
    Streaming,  // the monitor is cast: node, size and the remote are there
    Ended,      // the desktop ended the session after it streamed
    Failed,     // the session could not be had
  };
  struct State {
    Phase phase = Phase::Idle;
    std::string why;         // Ended, Failed: a sentence for the person
    bool declined = false;   // Failed: the person said no in the portal's dialog
    bool asked = false;      // Failed: after the portal may have asked the person
    std::uint32_t node = 0;  // Streaming: the PipeWire node of the monitor
    int width = 0;           // Streaming: the monitor's size as the portal gave it, 0 if not
    int height = 0;
    std::string restoreToken;  // Streaming: what to ask with next time, "" if none was given
    std::string pointer;       // Streaming: "embedded", "metadata" or "hidden"
  };
  struct Request {
    std::string restoreToken;  // from an earlier session of this monitor, or ""
    bool showPointer = true;
  };

  // Logs as `log`, its capture source; its thread waits on `clock`.
  PortalScreenCast(Clock& clock, const ObjectLog& log, std::function<void()> changed = {});
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  // Ends what runs and starts asking the portal for a session; returns at once.
  void open(const Request& request);
  // Ends the session (telling the portal) and the conversation's thread; Idle afterwards.
  // Blocks for at most about a second.
  void close();
  State status() const;
  // Streaming: the connections to PipeWire that the portal opened for this session, once;
  // empty descriptors otherwise. The caller owns them.
  CastRemotes takeRemotes();

 private:
  class Conversation;  // the D-Bus side, alive on the thread only
  void run(Request request);
  void set(const State& status);

  const ObjectLog& log_;
  std::function<void()> changed_;
  Worker thread_;                      // "lvx-src-portal"; started and stopped by the owner
  std::atomic<bool> stopping_{false};  // the owner asks the conversation to end
  GMainContext* context_ = nullptr;    // the thread's; created and freed by the owner
  GCancellable* cancel_ = nullptr;     // cancels the thread's calls; owner creates and frees it

  mutable std::mutex mutex_;
  State status_;     // guarded by mutex_
  CastRemotes remotes_;  // guarded by mutex_
};

// Which way the capture source reads the screen: the X display (XShm), or the screen-cast
// portal. LUMAVEX_CAPTURE=x11 or =portal (`forced`) decides; otherwise a Wayland session
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) uses the portal and anything else X11.
enum class CapturePath { X11, Portal };
CapturePath pickCapturePath(const char* forced, const char* waylandDisplay,
                            const char* sessionType);
// The same from this process's environment; an unknown LUMAVEX_CAPTURE is warned about once.
CapturePath capturePathFromEnvironment();

}  // namespace engine
