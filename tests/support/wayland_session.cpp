/*
 * Starts and drives a Wayland desktop for tests through a shell script. start() runs bash, which
 * sources the session script, starts the desktop, writes a ready file into the work folder and
 * then waits until SIGTERM makes it stop the daemons. Other methods read files the script leaves
 * there (env, logs, pid files), call its functions in a fresh bash with that environment, or write
 * files it reads (choose, picture). A back end restarted through restartBackEnd is kept in
 * backEnd_ and stopped before the shell.
 */
#include "tests/support/wayland_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/waiting.h"

namespace lumavex::test {
namespace {

// Six hex digits for 8-bit components, e.g. {230,30,30} gives "e61e1e"; the buffer holds exactly
// those and the terminator.
std::string hex(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The script goes in argv[2] and the entries after it become $0, $1 and on, so $1 is the work
// folder. Waits up to 60 s for the ready file, ending early if the shell exits; on failure `why`,
// which must not be null, gets the session log and null is returned.
std::unique_ptr<WaylandSession> WaylandSession::start(const Options& options, std::string* why) {
  std::unique_ptr<WaylandSession> session(new WaylandSession);
  const std::string& work = session->dir_.path();
  std::vector<std::string> argv = {"bash", "-c", "", "wayland-session", work, "--desktop",
                                   options.desktop == Desktop::Gnome ? "gnome" : "sway"};
  if (!options.portal) argv.push_back("--no-portal");
  if (options.xwayland) argv.push_back("--xwayland");
  // The shell stays, so that the daemons are its children: on SIGTERM it stops and reaps them.
  argv[2] = std::string(". '") + LUMAVEX_WAYLAND_SESSION_SCRIPT + "'\n" +
            "trap 'stop_wayland_session \"$1\"; exit 0' TERM\n" +
            "start_wayland_session \"$@\" || exit 1\n" + ": > \"$1/ready\"\n" +
            "while :; do sleep 1 & wait $!; done\n";
  session->shell_ = ChildProcess(argv, {}, work + "/session.log");
  const bool up = eventually([&] { return exists(work + "/ready") || !session->shell_.running(); },
                             std::chrono::seconds(60));
  if (!up || !exists(work + "/ready")) {
    *why = "the Wayland session did not come up:\n" + readFile(work + "/session.log");
    return nullptr;
  }
  return session;
}

// The back end goes first, then the shell; its pid is read before stop(), which may clear it.
WaylandSession::~WaylandSession() {
  backEnd_.stop(std::chrono::seconds(5));
  pid_t group = shell_.pid();
  shell_.stop(std::chrono::seconds(10));
  // Whatever outlived its shell (it was killed, not stopped) goes with the process group.
  if (group > 0) ::kill(-group, SIGKILL);
}

// Starts from cleared variables (empty values are unset by makeCurrent) and the state folder, then
// each NAME=VALUE line of the env file overrides them. The value is everything after the first
// '=', so it may itself hold '='; lines without one are skipped.
std::map<std::string, std::string> WaylandSession::environment() const {
  std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                            {"XAUTHORITY", ""},
                                            {"SWAYSOCK", ""},
                                            {"PULSE_CLIENTCONFIG", ""},
                                            {"XDG_STATE_HOME", dir_.path() + "/state"}};
  std::ifstream file(dir_.path() + "/env");
  std::string line;
  while (std::getline(file, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

void WaylandSession::makeCurrent() const {
  for (const auto& [name, value] : environment()) {
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string WaylandSession::log(const std::string& daemon) const {
  return readFile(dir_.path() + "/" + daemon + ".log");
}

// Runs `function` from the sourced script in a new bash, with the work folder as its first
// argument and `arguments` after it, in the session's environment.
int WaylandSession::runFunction(const std::string& function,
                                const std::vector<std::string>& arguments,
                                std::string* output) const {
  std::vector<std::string> argv = {
      "bash", "-c", std::string(". '") + LUMAVEX_WAYLAND_SESSION_SCRIPT + "'\n\"$@\"",
      "wayland-session", function, dir_.path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, environment(), output);
}

void WaylandSession::choose(const std::string& output) const {
  std::ofstream(dir_.path() + "/choose") << output << "\n";
}

// The version follows the word "uint32" in the literal reply; 0 when the call fails or no such
// word appears.
int WaylandSession::backendScreenCastVersion() const {
  std::string out;
  if (runProgram({"dbus-send", "--session", "--print-reply=literal",
                  "--dest=org.freedesktop.impl.portal.desktop.wlr",
                  "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                  "string:org.freedesktop.impl.portal.ScreenCast", "string:version"},
                 environment(), &out) != 0)
    return 0;
  std::istringstream words(out);
  std::string word;
  int version = 0;
  while (words >> word)
    if (word == "uint32") words >> version;
  return version;
}

// `monitor` is 1 or 2, and the lines for both monitors are rewritten each time; the inner block
// closes the stream so its contents are written before the rename.
void WaylandSession::paint(int monitor, Rgb colour, bool moving) {
  colours_[monitor - 1] = colour;
  moving_[monitor - 1] = moving;
  // Whole or not at all: the picture program may read the file at any moment.
  const std::string path = dir_.path() + "/picture";
  {
    std::ofstream file(path + ".part");
    for (int i = 0; i < 2; ++i)
      file << i + 1 << " " << hex(colours_[i]) << (moving_[i] ? " moving\n" : " still\n");
  }
  std::rename((path + ".part").c_str(), path.c_str());
}

std::string WaylandSession::grantToken(int monitor) const {
  std::string token;
  if (runFunction("wayland_session_grant", {std::to_string(monitor)}, &token) != 0) return "";
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  return token;
}

// The dialog script counts monitors from 0.
ChildProcess WaylandSession::answerDialog(int monitor, const std::string& logFile,
                                          int seconds) const {
  return ChildProcess({"/usr/bin/python3", "-u", LUMAVEX_PORTAL_DIALOG_SCRIPT,
                       std::to_string(monitor - 1), std::to_string(seconds)},
                      environment(), logFile);
}

// -1 when the function fails, otherwise its output as a number, 0 when that is not numeric.
int WaylandSession::endCasts() const {
  std::string out;
  if (runFunction("wayland_session_end_casts", {}, &out) != 0) return -1;
  return std::atoi(out.c_str());
}

// Kills a back end this object restarted; otherwise the one the script started, by the pid in its
// pid file. A missing or empty file gives 0, and nothing is killed.
void WaylandSession::killBackEnd() {
  if (backEnd_.pid() > 0) {
    ::kill(backEnd_.pid(), SIGKILL);
    backEnd_.stop();
    return;
  }
  const int pid = std::atoi(readFile(dir_.path() + "/xdg-desktop-portal-gnome.pid").c_str());
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Ready once the session bus reports an owner for the GNOME back end's name, polled within
// eventually's default 20 s; otherwise `why` gets that back end's log.
bool WaylandSession::restartBackEnd(std::string* why) {
  const std::string logFile = dir_.path() + "/xdg-desktop-portal-gnome.restarted.log";
  backEnd_ = ChildProcess({"/usr/libexec/xdg-desktop-portal-gnome", "--replace"}, environment(),
                          logFile);
  std::string out;
  const bool up = eventually([&] {
    return runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                       "string:org.freedesktop.impl.portal.desktop.gnome"},
                      environment(), &out) == 0 &&
           out.find("boolean true") != std::string::npos;
  });
  if (!up) *why = "the portal's GNOME back end did not come back:\n" + readFile(logFile);
  return up;
}

}  // namespace lumavex::test
