// Sockets, wake-up events and the host name: the little of POSIX the NDI code needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/core/clock.h"
#include "engine/ndi/handles.h"

namespace ndi {

// A TCP listener on `address` at the first free port from `firstPort` on, trying `ports`
// ports. The address is IPv4 or IPv6 text (brackets allowed): "::" listens on every interface
// for IPv6 and IPv4 alike, or for IPv4 alone where the system has no IPv6; "0.0.0.0" on every
// IPv4 interface. `listening` gets the address as the state shows it ("[::]", "127.0.0.1").
// Invalid with `error` set when none is free.
UniqueFd listenTcp(const std::string& address, std::uint16_t firstPort, int ports,
                   std::uint16_t* port, std::string* listening, std::string* error);

// A connected, non-blocking TCP socket to host:port, within `timeout` on `clock`. Invalid with
// `error`.
UniqueFd connectTcp(engine::Clock& clock, const std::string& host, std::uint16_t port,
                    std::chrono::milliseconds timeout, std::string* error);

// "address:port" of a connected socket's peer.
std::string peerAddress(int socket);

// An eventfd that wakes a thread waiting in poll(). Thread-safe.
class WakeEvent {
 public:
  WakeEvent();
  int fd() const { return fd_.get(); }
  void signal();
  void drain();

 private:
  UniqueFd fd_;
};

// This machine's name as NDI sources show it: up to the first dot, in upper case.
std::string hostNameForSources();

}  // namespace ndi
