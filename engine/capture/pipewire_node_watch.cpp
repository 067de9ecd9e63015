/*
 * Watches one PipeWire node over a separate connection. start() builds a thread loop, context,
 * core on the given descriptor, registry and listeners, then queues a sync and starts the loop
 * last. The callbacks run on the loop's thread and only call setGone(), which keeps the first
 * reason under mutex_. The owner reads that reason through gone(). stop() halts the loop before
 * removing listeners and destroying the objects in reverse order.
 */
#include "engine/capture/pipewire_node_watch.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>

#include "engine/core/log.h"

namespace engine {

struct PipeWireNodeWatch::Connection {
  // Lets the static callbacks reach setGone().
  PipeWireNodeWatch* owner = nullptr;
  std::uint32_t node = 0;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  int syncSeq = -1;
  bool seen = false;  // the node was in the registry

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char*, std::uint32_t,
                       const spa_dict*) {
    auto* self = static_cast<Connection*>(data);
    // The registry announces every object it shows; only the watched id matters.
    if (id == self->node) self->seen = true;
  }
  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Connection*>(data);
    if (id == self->node) self->owner->setGone("the monitor's stream went away");
  }
  // The first round trip is done once the registry listed what this connection may see.
  static void onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Connection*>(data);
    // The done event for our sync comes after every global of the initial listing, so an unseen
    // node then was never there. Other done events are ignored.
    if (id == PW_ID_CORE && seq == self->syncSeq && !self->seen)
      self->owner->setGone("the monitor's stream is not there");
  }
  static void onError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Connection*>(data);
    // Only errors on the core end the watch. res is a negative errno, hence -res.
    if (id == PW_ID_CORE)
      self->owner->setGone(std::string("the connection to PipeWire broke (") +
                           (message ? message : std::strerror(-res)) + ")");
  }

  static pw_registry_events registryEvents() {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &onGlobal;
    events.global_remove = &onGlobalRemove;
    return events;
  }
  static pw_core_events coreEvents() {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &onDone;
    events.error = &onError;
    return events;
  }
  // PipeWire keeps pointers to these for as long as the listeners are there.
  const pw_registry_events registryTable = registryEvents();
  const pw_core_events coreTable = coreEvents();
};

PipeWireNodeWatch::~PipeWireNodeWatch() {
  stop();
}

bool PipeWireNodeWatch::start(UniqueFd remote, std::uint32_t node, std::string* why) {
  stop();
  if (!remote) {
    *why = "no connection to PipeWire to watch the stream on";
    return false;
  }
  // call_once makes pw_init run once per process, even when several watches start at once.
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  {
    std::lock_guard lock(mutex_);
    // Cleared so a previous watch's reason does not outlive it.
    gone_.reset();
  }
  loop_ = pw_thread_loop_new("lvx-src-pwwatch", nullptr);
  if (!loop_) {
    *why = std::string("cannot make PipeWire's event loop: ") + std::strerror(errno);
    return false;
  }
  // Assigned before the fallible steps so that stop() can free whatever part was made; it skips
  // null members.
  connection_ = new Connection;
  connection_->owner = this;
  connection_->node = node;
  connection_->context = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!connection_->context) {
    *why = std::string("cannot make a PipeWire context: ") + std::strerror(errno);
    stop();
    return false;
  }
  // The core takes the descriptor, also when it fails.
  connection_->core = pw_context_connect_fd(connection_->context, remote.release(), nullptr, 0);
  if (!connection_->core) {
    *why = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
    stop();
    return false;
  }
  pw_core_add_listener(connection_->core, &connection_->coreListener, &connection_->coreTable,
                       connection_);
  connection_->registry = pw_core_get_registry(connection_->core, PW_VERSION_REGISTRY, 0);
  if (!connection_->registry) {
    *why = std::string("cannot read PipeWire's registry: ") + std::strerror(errno);
    stop();
    return false;
  }
  pw_registry_add_listener(connection_->registry, &connection_->registryListener,
                           &connection_->registryTable, connection_);
  // Stored before the loop starts, so onDone() never compares against -1 for this sync.
  connection_->syncSeq = pw_core_sync(connection_->core, PW_ID_CORE, 0);
  if (pw_thread_loop_start(loop_) != 0) {
    *why = "cannot start PipeWire's event loop";
    stop();
    return false;
  }
  return true;
}

void PipeWireNodeWatch::stop() {
  // Nothing was started, or stop() already ran; repeated calls are harmless.
  if (!loop_) return;
  // Stopped first, so that no event arrives while the objects go.
  pw_thread_loop_stop(loop_);
  if (connection_) {
    if (connection_->registry) {
      // Each listener is removed before its object is destroyed: registry, then core, then
      // context, and the loop last.
      spa_hook_remove(&connection_->registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(connection_->registry));
    }
    if (connection_->core) {
      spa_hook_remove(&connection_->coreListener);
      pw_core_disconnect(connection_->core);
    }
    if (connection_->context) pw_context_destroy(connection_->context);
    delete connection_;
    connection_ = nullptr;
  }
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

std::optional<std::string> PipeWireNodeWatch::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void PipeWireNodeWatch::setGone(const std::string& why) {
  std::lock_guard lock(mutex_);
  // The first reason wins and is logged once; later events, such as a core error after the node
  // left, change nothing.
  if (!gone_) {
    gone_ = why;
    log.debug("PipeWire: %s", why.c_str());
  }
}

}  // namespace engine
