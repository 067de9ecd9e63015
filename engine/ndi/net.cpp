#include "engine/ndi/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace ndi {

UniqueFd listenTcp(const std::string& address, std::uint16_t firstPort, int ports,
                   std::uint16_t* port, std::string* error) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    *error = "\"" + address + "\" is not an IPv4 address";
    return UniqueFd();
  }
  int lastErrno = 0;
  for (int i = 0; i < ports && firstPort + i <= 65535; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      *error = std::string("cannot create a socket: ") + std::strerror(errno);
      return UniqueFd();
    }
    // Lets a restarted sender take its port back while old connections sit in TIME_WAIT;
    // on Linux it never lets two listeners share a port.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    where.sin_port = htons(std::uint16_t(firstPort + i));
    // The longest queue the system allows: a burst of connection attempts then waits there
    // for the accept thread, which takes or refuses each at once, instead of overflowing a
    // short queue; the kernel drops what overflows, and the dropped, receivers among them,
    // try again only after one, three, seven seconds...
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
        listen(fd.get(), SOMAXCONN) == 0) {
      *port = std::uint16_t(firstPort + i);
      return fd;
    }
    lastErrno = errno;
    if (lastErrno != EADDRINUSE) break;
  }
  *error = "cannot listen on " + address + " at any port from " + std::to_string(firstPort) + ": " +
           std::strerror(lastErrno);
  return UniqueFd();
}

UniqueFd connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                    std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); result != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(result);
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  std::string why = "no address";
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      if (poll(&p, 1, int(timeout.count())) != 1) {
        why = "timed out";
        continue;
      }
      int soError = 0;
      socklen_t length = sizeof(soError);
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length);
      if (soError != 0) {
        why = std::strerror(soError);
        continue;
      }
    }
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
  }
  *error = "cannot connect to " + host + ":" + service + ": " + why;
  return UniqueFd();
}

std::string peerAddress(int socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeEvent::signal() {
  const std::uint64_t one = 1;
  // A full counter already wakes the reader, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = write(fd_.get(), &one, sizeof(one));
}

void WakeEvent::drain() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd_.get(), &count, sizeof(count));
}

std::string hostNameForSources() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "LOCALHOST";
  std::string host(name);
  host = host.substr(0, host.find('.'));
  for (char& c : host) c = char(std::toupper(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace ndi
