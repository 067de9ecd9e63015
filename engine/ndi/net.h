// Sockets, wake-up events, thread names and clocks, the little of POSIX the NDI code needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/ndi/handles.h"

namespace ndi {

// A TCP listener on `address` (IPv4 text, "0.0.0.0" for all interfaces) at the first free
// port from `firstPort` on, trying `ports` ports. Invalid with `error` set when none is free.
UniqueFd listenTcp(const std::string& address, std::uint16_t firstPort, int ports,
                   std::uint16_t* port, std::string* error);

// A connected, non-blocking TCP socket to host:port, within `timeout`. Invalid with `error`.
UniqueFd connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                    std::string* error);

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
