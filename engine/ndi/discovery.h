// Finding NDI sources on the network: publishing ours and browsing for others with mDNS
// (DNS-SD) through the Avahi daemon. Service type _ndi._tcp, instance name
// "HOSTNAME (SOURCE NAME)", TXT groups=public, as NDI receivers look for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/clock.h"

namespace ndi {

inline constexpr char kServiceType[] = "_ndi._tcp";

// Publishes one source for as long as it is started. Avahi's event loop runs on a thread of
// its own ("lvx-ndi-avahi"). Without a daemon it says so once, in state() and the log, and
// publishes as soon as a daemon appears; a daemon that restarts gets the source again.
// When another source has the name, on this machine or another, it takes the next name as NDI
// senders do (alternativeSourceName) and says so in the log and state().
class Publisher {
 public:
  Publisher();
  ~Publisher();  // stops
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts publishing `name` at TCP `port`. Call once; from any thread.
  void start(const std::string& name, std::uint16_t port);
  // Withdraws the current name and publishes the new one. From any thread.
  void rename(const std::string& name);
  // Withdraws the source and joins the thread. Safe twice.
  void stop();

  bool published() const;
  std::string publishedName() const;  // as the network sees it; empty until published
  // One line a person can read: "published as ...", "no Avahi daemon ...".
  std::string state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The name to take when `name` is taken: "HOST (NAME)" becomes "HOST (NAME 2)", "HOST (NAME 2)"
// becomes "HOST (NAME 3)", as NDI senders number sources of one name on one machine. A name of
// another shape gets Avahi's alternative ("NAME #2").
std::string alternativeSourceName(const std::string& name);

struct FoundSource {
  std::string name;     // "HOSTNAME (SOURCE NAME)"
  std::string host;     // the host's mDNS name, e.g. "studio.local"
  std::string address;  // IPv4 or IPv6 text
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" entries
};

// Browses for NDI sources until Avahi has reported every known one and each is resolved, or
// `timeout` passes on `clock`, on which it waits. False with a sentence in `error` when there
// is no Avahi daemon.
bool browseSources(engine::Clock& clock, std::chrono::milliseconds timeout,
                   std::vector<FoundSource>* sources, std::string* error);

}  // namespace ndi
