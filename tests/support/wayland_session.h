// A private Wayland desktop for a test: the daemons tests/support/wayland_session.sh starts
// (session bus, PipeWire, WirePlumber, pipewire-pulse, a compositor with two monitors, 1280x720
// at 0,0 and 1920x1080 at 1280,0, the screen-cast portal's back end and, unless left out,
// xdg-desktop-portal), run by a shell of their own that stops them all when the session goes.
//
// Two desktops:
// - Sway: headless sway and xdg-desktop-portal-wlr, whose chooser answers what choose() said.
//   Without a GPU that back end refuses to cast.
// - Gnome: headless mutter (it casts in shared memory without a GPU), optionally with Xwayland
//   for programs with an X11 window, a full-screen picture on each monitor that paint()
//   changes, and xdg-desktop-portal-gnome, whose dialog answerDialog() answers as a person
//   would; grantToken() lets a choice be kept as a returning person's is.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/pictures.h"

namespace lumavex::test {

class WaylandSession {
 public:
  enum class Desktop { Sway, Gnome };
  struct Options {
    Desktop desktop = Desktop::Sway;
    bool portal = true;     // xdg-desktop-portal and the permission store
    bool xwayland = false;  // Gnome only: DISPLAY for X11 programs
  };

  // The colours the two monitors show at the start.
  static constexpr Rgb kColourOne{0xc8, 0x78, 0x14};
  static constexpr Rgb kColourTwo{0x14, 0x78, 0xc8};

  // Starts the session; null, with the daemons' complaint in `why`, when it does not come up.
  static std::unique_ptr<WaylandSession> start(const Options& options, std::string* why);
  // Sway, with the screen-cast portal's front end or without it.
  static std::unique_ptr<WaylandSession> start(bool portal, std::string* why) {
    return start(Options{Desktop::Sway, portal, false}, why);
  }
  ~WaylandSession();

  // What a program started in the session needs in its environment (WAYLAND_DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, ..., DISPLAY only with Xwayland), with XDG_STATE_HOME in the
  // session's folder; a variable set to "" is to be removed (as ChildProcess takes it).
  std::map<std::string, std::string> environment() const;
  // Puts environment() in this process's environment, so that code under test finds this
  // desktop as it would find a person's.
  void makeCurrent() const;
  const std::string& folder() const { return dir_.path(); }
  // A daemon's log ("mutter", "xdg-desktop-portal", "xdg-desktop-portal-gnome", ...).
  std::string log(const std::string& daemon) const;

  // --- Sway ---
  // The output the portal's chooser picks from now on ("HEADLESS-1", "HEADLESS-2").
  void choose(const std::string& output) const;
  // The version of the screen-cast interface the wlroots back end implements (4 and later
  // give restore tokens); 0 when it cannot be asked.
  int backendScreenCastVersion() const;

  // --- Gnome ---
  // Monitor 1 or 2 in `colour`; `moving`: with a small square in its top-left corner that
  // changes on every frame, so that the compositor keeps sending pictures. The session's log
  // "picture" says when each new colour was drawn (CLOCK_MONOTONIC).
  void paint(int monitor, Rgb colour, bool moving = false);
  // A restore token for monitor 1 or 2, put in the permission store as the portal does when a
  // person shares that monitor and lets the choice be kept; "" when the store refused it.
  std::string grantToken(int monitor) const;
  // Answers the next "which monitor?" dialog as a person would: picks monitor 1 or 2 and
  // presses Share. The answer runs in the background (its output in `logFile`); it exits 0 once
  // it answered, 1 when no dialog came within `seconds`.
  ChildProcess answerDialog(int monitor, const std::string& logFile, int seconds = 30) const;
  // Ends every screen cast the compositor runs, as its "stop sharing" does; how many it ended.
  int endCasts() const;
  // The portal's GNOME back end dies (SIGKILL), or comes back.
  void killBackEnd();
  bool restartBackEnd(std::string* why);

 private:
  WaylandSession() = default;
  // Runs one of the script's functions with the session's environment; its exit status.
  int runFunction(const std::string& function, const std::vector<std::string>& arguments,
                  std::string* output) const;

  TempDir dir_{"lumavex-wayland"};
  ChildProcess shell_;
  ChildProcess backEnd_;  // the GNOME back end when restarted
  Rgb colours_[2] = {kColourOne, kColourTwo};
  bool moving_[2] = {false, false};
};

}  // namespace lumavex::test
