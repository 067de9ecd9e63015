// A private PulseAudio for a test: its own runtime folder and socket, a null sink
// ("lumavex_null") as the default output, and so its monitor as the loopback.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace lumavex::test {

class SoundServer {
 public:
  static std::unique_ptr<SoundServer> start();
  ~SoundServer();

  // "unix:/tmp/.../native", what PULSE_SERVER names.
  const std::string& address() const { return address_; }
  // Points PULSE_SERVER at this server and switches client autospawn off, so a stopped server
  // stays stopped.
  void makeCurrent() const;

  // Stops the server (the socket goes away) and starts it again on the same address.
  void stop();
  void restart();
  bool running();

 private:
  SoundServer() = default;
  void launch();
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  std::string address_;
  std::string socket_;
};

}  // namespace lumavex::test
