// Tells when the PipeWire node of a screen cast goes away. A desktop that ends a cast (GNOME's
// "stop sharing", a monitor unplugged, the portal's back end gone) removes the monitor's node,
// and not every desktop also closes the portal session; GStreamer's pipewiresrc then just waits
// for pictures that never come, and the capture would repeat the last one for ever. So the
// capture watches PipeWire's registry itself, over a connection of its own that the portal
// opened for the same session.
//
// Threads: the owner (the capture source's control thread) calls start(), stop() and gone().
// PipeWire's events arrive on "lvx-src-pwwatch", a PipeWire thread loop of this object's own,
// which only records what it saw.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/unique_fd.h"

struct pw_thread_loop;

namespace engine {

class PipeWireNodeWatch {
 public:
  PipeWireNodeWatch() = default;
  ~PipeWireNodeWatch();
  PipeWireNodeWatch(const PipeWireNodeWatch&) = delete;
  PipeWireNodeWatch& operator=(const PipeWireNodeWatch&) = delete;

  // Watches `node` over `remote` (a connection to PipeWire, which the watch owns from now on,
  // also when it fails), replacing what it watched. False with a reason when it cannot.
  bool start(UniqueFd remote, std::uint32_t node, std::string* why);
  void stop();
  // Why the node is gone (it left the registry, was never there, or the connection to PipeWire
  // broke), once it is; nothing while it is there or nothing is watched.
  std::optional<std::string> gone() const;

 private:
  struct Connection;  // PipeWire's objects and listeners, alive while watching
  void setGone(const std::string& why);

  pw_thread_loop* loop_ = nullptr;    // owner only
  Connection* connection_ = nullptr;  // owner creates and frees it; the loop's thread uses it

  mutable std::mutex mutex_;
  std::optional<std::string> gone_;  // guarded by mutex_
};

}  // namespace engine
