// A private Wayland desktop for a test: the daemons tests/support/wayland_session.sh starts
// (session bus, PipeWire, WirePlumber, pipewire-pulse, headless sway with HEADLESS-1 1280x720
// and HEADLESS-2 1920x1080, xdg-desktop-portal-wlr and, unless left out, xdg-desktop-portal),
// run by a shell of their own that stops them all when the session goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/pictures.h"

namespace lumavex::test {

class WaylandSession {
 public:
  // The plain colours the two outputs show.
  static constexpr Rgb kColourOne{0xc8, 0x78, 0x14};
  static constexpr Rgb kColourTwo{0x14, 0x78, 0xc8};

  // Starts the session, with the screen-cast portal's front end or without it; null, with the
  // daemons' complaint in `why`, when it does not come up.
  static std::unique_ptr<WaylandSession> start(bool portal, std::string* why);
  ~WaylandSession();

  // Puts the session's variables in this process's environment (WAYLAND_DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, ...), removes DISPLAY, and keeps XDG_STATE_HOME in the session's
  // folder, so that code under test finds this desktop as it would find a person's.
  void makeCurrent() const;
  // The output the portal's chooser picks from now on ("HEADLESS-1", "HEADLESS-2").
  void choose(const std::string& output) const;
  const std::string& folder() const { return dir_.path(); }
  // The version of the screen-cast interface the wlroots back end implements (4 and later
  // give restore tokens); 0 when it cannot be asked.
  int backendScreenCastVersion() const;

 private:
  WaylandSession() = default;
  TempDir dir_{"lumavex-wayland"};
  ChildProcess shell_;
};

}  // namespace lumavex::test
