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

namespace {

// An address to listen on, parsed: IPv4, or IPv6 with or without brackets.
struct ListenAddress {
  sockaddr_storage where{};
  socklen_t length = 0;
  bool dualStack = false;  // "::": IPv6 and IPv4 on one socket
  std::string text;        // as the state shows it: 0.0.0.0, [::]
};

bool parseListenAddress(const std::string& address, ListenAddress* out) {
  std::string bare = address;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->where);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->where);
  if (inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    out->length = sizeof(sockaddr_in);
    out->text = bare;
  } else if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    out->length = sizeof(sockaddr_in6);
    out->dualStack = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
    out->text = "[" + bare + "]";
  } else {
    return false;
  }
  return true;
}

void setPort(ListenAddress* a, std::uint16_t port) {
  if (a->where.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a->where)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&a->where)->sin6_port = htons(port);
  }
}

}  // namespace

UniqueFd listenTcp(const std::string& address, std::uint16_t firstPort, int ports,
                   std::uint16_t* port, std::string* listening, std::string* error) {
  ListenAddress where;
  if (!parseListenAddress(address, &where)) {
    *error = "\"" + address + "\" is not an IPv4 or IPv6 address";
    return UniqueFd();
  }
  int lastErrno = 0;
  for (int i = 0; i < ports && firstPort + i <= 65535; ++i) {
    UniqueFd fd(socket(where.where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd && where.dualStack && errno == EAFNOSUPPORT) {
      // A machine without IPv6 still has every IPv4 interface.
      where = ListenAddress{};
      parseListenAddress("0.0.0.0", &where);
      fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!fd) {
      *error = std::string("cannot create a socket: ") + std::strerror(errno);
      return UniqueFd();
    }
    // Lets a restarted sender take its port back while old connections sit in TIME_WAIT;
    // on Linux it never lets two listeners share a port.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (where.where.ss_family == AF_INET6) {
      // Whatever the system's default: "::" takes IPv4 too, one IPv6 address only itself.
      const int v6only = where.dualStack ? 0 : 1;
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    setPort(&where, std::uint16_t(firstPort + i));
    // The longest queue the system allows: a burst of connection attempts then waits there
    // for the accept thread, which takes or refuses each at once, instead of overflowing a
    // short queue; the kernel drops what overflows, and the dropped, receivers among them,
    // try again only after one, three, seven seconds...
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where.where), where.length) == 0 &&
        listen(fd.get(), SOMAXCONN) == 0) {
      *port = std::uint16_t(firstPort + i);
      *listening = where.text;
      return fd;
    }
    lastErrno = errno;
    if (lastErrno != EADDRINUSE) break;
  }
  *error = "cannot listen on " + where.text + " at any port from " + std::to_string(firstPort) +
           ": " + std::strerror(lastErrno);
  return UniqueFd();
}

UniqueFd connectTcp(engine::Clock& clock, const std::string& host, std::uint16_t port,
                    std::chrono::milliseconds timeout, std::string* error) {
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
      const std::int64_t deadline = clock.now_ns() + std::chrono::nanoseconds(timeout).count();
      if (clock.pollUntil(&p, 1, deadline) != 1) {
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
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    // An IPv4 receiver on a dual-stack listener is known by its IPv4 address, as on an IPv4
    // one: its connections count together whichever way they came.
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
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
