/*
 * Runs a private pulseaudio as a child process inside a temporary folder. start() lays out home,
 * runtime and state folders and a client config that turns autospawn off, fixes the socket path,
 * then launches. launch() can run again on that socket, which is how restart() brings the server
 * back at the same address after stop(). The server counts as up once pactl info succeeds against
 * it.
 */
#include "tests/support/sound_server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace lumavex::test {

std::unique_ptr<SoundServer> SoundServer::start() {
  auto server = std::unique_ptr<SoundServer>(new SoundServer);
  server->dir_ = std::make_unique<TempDir>("lumavex-pulse");
  const std::string& dir = server->dir_->path();
  // These folders become the daemon's HOME, runtime and state paths, so its files stay inside the
  // temporary folder.
  for (const char* sub : {"/home", "/runtime", "/state"}) std::filesystem::create_directory(dir + sub);
  std::ofstream(dir + "/client.conf") << "autospawn = no\n";
  server->socket_ = dir + "/native";
  server->address_ = "unix:" + server->socket_;
  server->launch();
  return server;
}

SoundServer::~SoundServer() { stop(); }

void SoundServer::launch() {
  const std::string& dir = dir_->path();
  std::error_code ignored;
  // Removes a socket left from an earlier run; a missing file is not an error, since the error
  // code is ignored.
  std::filesystem::remove(socket_, ignored);
  // -n: no default script; only the modules named here, so nothing reaches a real device.
  process_ = ChildProcess(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--log-target=stderr", "-L",
       "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1", "-L",
       "module-null-sink sink_name=lumavex_null rate=48000", "-L",
       "module-default-device-restore"},
      {{"HOME", dir + "/home"},
       {"XDG_RUNTIME_DIR", dir + "/runtime"},
       {"PULSE_RUNTIME_PATH", dir + "/runtime"},
       {"PULSE_STATE_PATH", dir + "/state"},
       {"DISPLAY", ""},
       {"DBUS_SESSION_BUS_ADDRESS", ""}},
      dir + "/pulseaudio.log");
  // Polls every 100 ms, giving each pactl 5 s, for up to 20 s in all; stops at once with an error
  // if the daemon has exited.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (runProgram({"pactl", "info"},
                    {{"PULSE_SERVER", address_}, {"PULSE_CLIENTCONFIG", dir + "/client.conf"}},
                    nullptr, std::chrono::seconds(5)) != 0) {
    if (!process_.running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("pulseaudio did not start; see " + dir + "/pulseaudio.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SoundServer::makeCurrent() const {
  // Overwrites this process's environment, so clients created after this call, here or in child
  // processes, reach this server.
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (dir_->path() + "/client.conf").c_str(), 1);
}

void SoundServer::stop() { process_.stop(); }

// The same socket and address are used again, so clients given address() before can reach the new
// server.
void SoundServer::restart() {
  stop();
  launch();
}

bool SoundServer::running() { return process_.running(); }

}  // namespace lumavex::test
