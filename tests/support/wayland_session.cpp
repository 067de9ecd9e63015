#include "tests/support/wayland_session.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/waiting.h"

namespace lumavex::test {

std::unique_ptr<WaylandSession> WaylandSession::start(bool portal, std::string* why) {
  std::unique_ptr<WaylandSession> session(new WaylandSession);
  const std::string& work = session->dir_.path();
  // The shell stays, so that the daemons are its children: on SIGTERM it stops and reaps them.
  const std::string script = std::string(". '") + LUMAVEX_WAYLAND_SESSION_SCRIPT + "'\n" +
                             "trap 'stop_wayland_session \"$1\"; exit 0' TERM\n" +
                             "start_wayland_session \"$1\" $2 || exit 1\n" + ": > \"$1/ready\"\n" +
                             "while :; do sleep 1 & wait $!; done\n";
  session->shell_ =
      ChildProcess({"bash", "-c", script, "wayland-session", work, portal ? "" : "--no-portal"}, {},
                   work + "/session.log");
  const bool up = eventually(
      [&] {
        struct stat st;
        return ::stat((work + "/ready").c_str(), &st) == 0 || !session->shell_.running();
      },
      std::chrono::seconds(60));
  struct stat st;
  if (!up || ::stat((work + "/ready").c_str(), &st) != 0) {
    *why = "the Wayland session did not come up:\n" + readFile(work + "/session.log");
    return nullptr;
  }
  return session;
}

WaylandSession::~WaylandSession() {
  pid_t group = shell_.pid();
  shell_.stop(std::chrono::seconds(10));
  // Whatever outlived its shell (it was killed, not stopped) goes with the process group.
  if (group > 0) ::kill(-group, SIGKILL);
}

void WaylandSession::makeCurrent() const {
  std::ifstream env(dir_.path() + "/env");
  std::string line;
  while (std::getline(env, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("PULSE_CLIENTCONFIG");
  ::setenv("XDG_STATE_HOME", (dir_.path() + "/state").c_str(), 1);
}

void WaylandSession::choose(const std::string& output) const {
  std::ofstream(dir_.path() + "/choose") << output << "\n";
}

int WaylandSession::backendScreenCastVersion() const {
  std::string out;
  if (runProgram({"dbus-send", "--session", "--print-reply=literal",
                  "--dest=org.freedesktop.impl.portal.desktop.wlr",
                  "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                  "string:org.freedesktop.impl.portal.ScreenCast", "string:version"},
                 {}, &out) != 0)
    return 0;
  std::istringstream words(out);
  std::string word;
  int version = 0;
  while (words >> word)
    if (word == "uint32") words >> version;
  return version;
}

}  // namespace lumavex::test
