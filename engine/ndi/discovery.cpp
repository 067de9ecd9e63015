/*
 * Publishes this sender as a DNS-SD service through the Avahi daemon, and browses the network for
 * other senders. Publisher keeps its Avahi objects in an Impl driven by a threaded poll: onClient
 * calls publish once the client runs, onGroup reacts to the outcome, and a failed or missing
 * daemon goes through noDaemon and a timed reconnect that builds a fresh client. A separate mutex
 * guards the state text and published name, so state(), published() and publishedName() can be
 * read from any thread. browseSources runs a simple poll on the caller's thread, counts resolvers
 * still pending, and quits on all-for-now with nothing pending, on failure, or at its deadline.
 */
#include "engine/ndi/discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <mutex>

#include "engine/core/worker.h"
#include "engine/ndi/log.h"
#include "engine/ndi/net.h"

namespace ndi {
namespace {

// Avahi's free functions differ in return type; `auto` takes any of them.
template <typename T, auto Free>
struct AvahiFree {
  // Only reached for a non-null pointer, since unique_ptr never calls its deleter on null.
  void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free>
using AvahiHandle = std::unique_ptr<T, AvahiFree<T, Free>>;

using ThreadedPollPtr = AvahiHandle<AvahiThreadedPoll, avahi_threaded_poll_free>;
using SimplePollPtr = AvahiHandle<AvahiSimplePoll, avahi_simple_poll_free>;
using ClientPtr = AvahiHandle<AvahiClient, avahi_client_free>;
using EntryGroupPtr = AvahiHandle<AvahiEntryGroup, avahi_entry_group_free>;
using BrowserPtr = AvahiHandle<AvahiServiceBrowser, avahi_service_browser_free>;
using ResolverPtr = AvahiHandle<AvahiServiceResolver, avahi_service_resolver_free>;
using AvahiText = AvahiHandle<char, avahi_free>;

// Delay before a new client is tried, both when creating one fails and after a client reports
// failure.
constexpr int kReconnectSeconds = 2;

}  // namespace

// For a name ending in " (...)", the trailing number inside the parentheses is bumped, or " 2" is
// appended. "Studio (Main)" gives "Studio (Main 2)", and "Studio (Main 2)" gives "Studio (Main
// 3)". Any other name goes to Avahi's own alternative, with " #2" appended if Avahi returns none.
std::string alternativeSourceName(const std::string& name) {
  const std::size_t open = name.find(" (");
  // open > 0 needs text before the parenthesis, and size > open + 3 keeps the inner text from
  // being empty.
  if (open != std::string::npos && open > 0 && name.size() > open + 3 && name.back() == ')') {
    std::string inner = name.substr(open + 2, name.size() - open - 3);
    long number = 1;
    const std::size_t space = inner.rfind(' ');
    // size - space <= 7 allows at most six digits, so stol cannot overflow or throw.
    if (space != std::string::npos && space + 1 < inner.size() && inner.size() - space <= 7 &&
        inner.find_first_not_of("0123456789", space + 1) == std::string::npos) {
      number = std::stol(inner.substr(space + 1));
      inner.resize(space);
    }
    return name.substr(0, open + 2) + inner + " " + std::to_string(number + 1) + ")";
  }
  // Avahi returns a string allocated on its heap; AvahiText releases it with avahi_free.
  AvahiText alternative(avahi_alternative_service_name(name.c_str()));
  return alternative ? std::string(alternative.get()) : name + " #2";
}

struct Publisher::Impl {
  // Everything below except the state block is touched only with the poll's lock held: in
  // Avahi's callbacks, or between avahi_threaded_poll_lock and unlock.
  ThreadedPollPtr poll;
  ClientPtr client;
  EntryGroupPtr group;
  std::string wantedName;  // what the sender asked for
  std::string name;        // what we publish: wantedName, or Avahi's alternative after a clash
  std::uint16_t port = 0;
  // The reconnect timer checks this and builds no client once stop has cleared it.
  bool running = false;

  mutable std::mutex stateMutex;
  std::string stateText = "not started";  // guarded by stateMutex
  std::string publishedAs;                // guarded by stateMutex
  // Makes the no-daemon warning appear once per outage; onClient clears it when a client runs
  // again.
  bool saidNoDaemon = false;              // guarded by stateMutex

  // `published` defaults to empty, so every state except an established group clears publishedAs,
  // and published() turns false.
  void setState(std::string text, std::string published = {}) {
    std::lock_guard lock(stateMutex);
    stateText = std::move(text);
    publishedAs = std::move(published);
  }

  void connect();
  void publish(AvahiClient* c);
  void onClient(AvahiClient* c, AvahiClientState state);
  void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state);
  void noDaemon(const char* why);
  void scheduleReconnect();
};

// The entry group belongs to a client that cannot publish, so it is dropped. The state is updated
// on every call, but the log line is written only on the first.
void Publisher::Impl::noDaemon(const char* why) {
  group.reset();
  bool first = false;
  {
    std::lock_guard lock(stateMutex);
    first = !saidNoDaemon;
    saidNoDaemon = true;
    stateText = std::string("not published: no Avahi daemon (") + why +
                "); receivers can still connect by address";
    publishedAs.clear();
  }
  if (first) {
    log.warn(
        "the source is not published: no Avahi daemon (%s); receivers can still connect "
        "by address",
        why);
  }
}

// AVAHI_CLIENT_NO_FAIL makes the client wait in the connecting state while the daemon is absent.
// So creation fails only when even the bus is unreachable.
void Publisher::Impl::connect() {
  int error = 0;
  // The callback runs inside avahi_client_new already, so it works with the client it is
  // given rather than this member, which is set only once the call returns.
  client.reset(avahi_client_new(
      avahi_threaded_poll_get(poll.get()), AVAHI_CLIENT_NO_FAIL,
      [](AvahiClient* c, AvahiClientState state, void* self) {
        static_cast<Impl*>(self)->onClient(c, state);
      },
      this, &error));
  if (!client) {
    // Without even a system bus there is nothing to wait on: try again later.
    noDaemon(avahi_strerror(error));
    scheduleReconnect();
  }
}

// One-shot timer on the poll's own thread. Its callback frees its own timeout, then frees the
// group before the client it was made from, and then connects again.
void Publisher::Impl::scheduleReconnect() {
  const AvahiPoll* api = avahi_threaded_poll_get(poll.get());
  timeval when{};
  avahi_elapse_time(&when, kReconnectSeconds * 1000, 0);
  api->timeout_new(
      api, &when,
      [](AvahiTimeout* timeout, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const AvahiPoll* api = avahi_threaded_poll_get(impl->poll.get());
        api->timeout_free(timeout);
        if (!impl->running) return;
        impl->group.reset();
        impl->client.reset();
        impl->connect();
      },
      this);
}

// Needs a running client. The group is created once and afterwards reset, so older records are
// cleared before the service is added again. A local name collision renames and retries in the
// loop. Success here only means committed: the published name is recorded when onGroup sees the
// group established.
void Publisher::Impl::publish(AvahiClient* c) {
  if (c == nullptr || avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING) return;
  if (!group) {
    group.reset(avahi_entry_group_new(
        c,
        [](AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
          static_cast<Impl*>(self)->onGroup(g, state);
        },
        this));
    if (!group) {
      setState(std::string("not published: ") + avahi_strerror(avahi_client_errno(c)));
      return;
    }
  } else {
    avahi_entry_group_reset(group.get());
  }
  while (true) {
    const int result = avahi_entry_group_add_service(
        group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
        kServiceType, nullptr, nullptr, port, "groups=public", nullptr);
    if (result == AVAHI_ERR_COLLISION) {
      // Taken by a service of this very machine: the daemon says so at once.
      const std::string alternative = alternativeSourceName(name);
      log.warn("the name \"%s\" is taken here; publishing as \"%s\"", name.c_str(),
               alternative.c_str());
      name = alternative;
      avahi_entry_group_reset(group.get());
      continue;
    }
    // The commit runs only when the add succeeded. The error shown is the add's own code, or else
    // the client's errno left by the failed commit.
    if (result < 0 || (avahi_entry_group_commit(group.get())) < 0) {
      const char* why = avahi_strerror(result < 0 ? result : avahi_client_errno(c));
      log.warn("cannot publish \"%s\": %s", name.c_str(), why);
      setState(std::string("not published: ") + why);
      return;
    }
    break;
  }
  // published() stays false here: publishedAs is cleared until ESTABLISHED arrives.
  setState("publishing as \"" + name + "\"");
}

void Publisher::Impl::onClient(AvahiClient* c, AvahiClientState state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING: {
      // The lock lives in its own block and is released before publish runs. publish calls
      // setState, which takes the same non-recursive mutex.
      std::lock_guard lock(stateMutex);
      if (saidNoDaemon) log.warn("an Avahi daemon is there now; publishing the source");
      saidNoDaemon = false;
    }
      publish(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name changes; the daemon withdraws our records and we publish again once
      // it runs.
      if (group) avahi_entry_group_reset(group.get());
      setState("waiting for the Avahi daemon to settle the host name");
      break;
    // With NO_FAIL this means no daemon is there yet. The client is kept and moves to running when
    // a daemon appears.
    case AVAHI_CLIENT_CONNECTING:
      noDaemon("waiting for it to start");
      break;
    case AVAHI_CLIENT_FAILURE:
      noDaemon(avahi_strerror(avahi_client_errno(c)));
      // A client that failed cannot recover: a new one is made from outside its callback.
      scheduleReconnect();
      break;
  }
}

void Publisher::Impl::onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      setState("published as \"" + name + "\"", name);
      log.debug("published as \"%s\" on port %u", name.c_str(), unsigned(port));
      break;
    // publish resets the existing group and adds the service under the new name, using the client
    // the group came from.
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host has the name: take the next one, as Avahi recommends.
      const std::string alternative = alternativeSourceName(name);
      log.warn("another source on the network is called \"%s\"; publishing as \"%s\"", name.c_str(),
               alternative.c_str());
      name = alternative;
      publish(avahi_entry_group_get_client(g));
      break;
    }
    // No retry from here; a later rename or client restart publishes again.
    case AVAHI_ENTRY_GROUP_FAILURE:
      setState(std::string("not published: ") +
               avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

// Impl exists from construction, so state() answers "not started" before start.
Publisher::Publisher() : impl_(std::make_unique<Impl>()) {}

Publisher::~Publisher() {
  stop();
}

// A second call while the poll exists does nothing, and the name and port are taken only here. The
// client is made before the loop thread starts, so no lock is needed yet. The zero-delay timeout
// fires on the loop's first turn.
void Publisher::start(const std::string& name, std::uint16_t port) {
  Impl& d = *impl_;
  if (d.poll) return;
  d.poll.reset(avahi_threaded_poll_new());
  if (!d.poll) {
    d.setState("not published: out of memory");
    return;
  }
  d.wantedName = d.name = name;
  d.port = port;
  d.running = true;
  d.setState("connecting to the Avahi daemon");
  // Names the loop's thread from inside it, on its first turn.
  const AvahiPoll* api = avahi_threaded_poll_get(d.poll.get());
  timeval now{};
  avahi_elapse_time(&now, 0, 0);
  api->timeout_new(
      api, &now,
      [](AvahiTimeout* timeout, void* self) {
        engine::Worker::nameThisThread("lvx-ndi-avahi");
        const AvahiPoll* api = avahi_threaded_poll_get(static_cast<Impl*>(self)->poll.get());
        api->timeout_free(timeout);
      },
      &d);
  d.connect();
  avahi_threaded_poll_start(d.poll.get());
}

// Called from outside the loop, so the poll's lock is held. When the client is absent or not
// running, publish returns at once, and the new name is used when onClient later sees it running.
void Publisher::rename(const std::string& name) {
  Impl& d = *impl_;
  if (!d.poll) return;
  avahi_threaded_poll_lock(d.poll.get());
  if (name != d.wantedName) {
    d.wantedName = d.name = name;
    if (d.group) avahi_entry_group_reset(d.group.get());
    d.publish(d.client.get());
  }
  avahi_threaded_poll_unlock(d.poll.get());
}

// The loop thread is stopped first, so no callback runs while the group and client are freed.
// Clearing poll makes later calls no-ops and lets start run again.
void Publisher::stop() {
  Impl& d = *impl_;
  if (!d.poll) return;
  avahi_threaded_poll_stop(d.poll.get());
  d.running = false;
  d.group.reset();  // withdraws the records
  d.client.reset();
  d.poll.reset();
  d.setState("not published: stopped");
}

bool Publisher::published() const {
  return !publishedName().empty();
}

std::string Publisher::publishedName() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->publishedAs;
}

std::string Publisher::state() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->stateText;
}

namespace {

// One browse: the simple poll runs on the caller's thread, so nothing here needs a lock.
struct Browse {
  // Every field is used only on the caller's thread, from browseSources and the callbacks its poll
  // runs.
  SimplePollPtr poll;
  ClientPtr client;
  BrowserPtr browser;
  // Each resolver is kept alive until the browse ends, so its callback can still arrive.
  std::vector<ResolverPtr> resolvers;
  int resolving = 0;
  bool allForNow = false;
  std::string error;
  std::vector<FoundSource> found;

  // Quits once the browser has listed everything and no resolve is pending, or on the first error.
  void finishIfDone() {
    if ((allForNow && resolving == 0) || !error.empty()) avahi_simple_poll_quit(poll.get());
  }
};

void onResolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char* name, const char*, const char*, const char* host,
                const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                AvahiLookupResultFlags, void* self) {
  auto* b = static_cast<Browse*>(self);
  // Counted down for any event, found or failed, so one failed resolve cannot hold the browse open
  // until the deadline.
  --b->resolving;
  if (event == AVAHI_RESOLVER_FOUND) {
    FoundSource source;
    source.name = name;
    source.host = host != nullptr ? host : "";
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    // A null address leaves the address text empty.
    if (address != nullptr) avahi_address_snprint(text, sizeof(text), address);
    source.address = text;
    source.port = port;
    for (AvahiStringList* entry = txt; entry != nullptr;
         entry = avahi_string_list_get_next(entry)) {
      // TXT entries carry an explicit size and are copied with it rather than read up to a
      // terminator.
      source.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                              avahi_string_list_get_size(entry));
    }
    // The same source can come once per interface and protocol; keep it once.
    const bool known = std::any_of(b->found.begin(), b->found.end(), [&](const FoundSource& f) {
      return f.name == source.name && f.address == source.address && f.port == source.port;
    });
    if (!known) b->found.push_back(std::move(source));
  }
  b->finishIfDone();
}

void onBrowsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* self) {
  auto* b = static_cast<Browse*>(self);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // Senders and our receiver speak IPv4 only, and a host's IPv6 (link-local, often) address
      // can come back first even over IPv4 mDNS: ask for the IPv4 one.
      ResolverPtr resolver(avahi_service_resolver_new(b->client.get(), interface, protocol, name,
                                                      type, domain, AVAHI_PROTO_INET,
                                                      AvahiLookupFlags(0), onResolved, b));
      // Only a resolver that was created is counted, since only it will call onResolved.
      if (resolver) {
        ++b->resolving;
        b->resolvers.push_back(std::move(resolver));
      }
      break;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
      b->allForNow = true;
      b->finishIfDone();
      break;
    case AVAHI_BROWSER_FAILURE:
      b->error =
          std::string("browsing failed: ") + avahi_strerror(avahi_client_errno(b->client.get()));
      b->finishIfDone();
      break;
    // A source removed during the browse stays in the list.
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
  }
}

}  // namespace

bool browseSources(engine::Clock& clock, std::chrono::milliseconds timeout,
                   std::vector<FoundSource>* sources, std::string* error) {
  Browse b;
  b.poll.reset(avahi_simple_poll_new());
  if (!b.poll) {
    *error = "out of memory";
    return false;
  }
  // Avahi's loop waits on the clock, until its own next timeout or the end of the browse.
  struct Wait {
    engine::Clock& clock;
    std::int64_t end_ns;
  } wait{clock, clock.now_ns() + std::chrono::nanoseconds(timeout).count()};
  avahi_simple_poll_set_func(
      b.poll.get(),
      [](pollfd* fds, unsigned count, int timeout_ms, void* data) {
        const auto* w = static_cast<Wait*>(data);
        std::int64_t deadline = w->end_ns;
        if (timeout_ms >= 0) {
          deadline = std::min(deadline, w->clock.now_ns() + std::int64_t(timeout_ms) * 1'000'000);
        }
        return w->clock.pollUntil(fds, count, deadline);
      },
      &wait);
  int code = 0;
  // No callback and no NO_FAIL flag, so without a daemon this fails at once instead of waiting.
  b.client.reset(avahi_client_new(avahi_simple_poll_get(b.poll.get()), AvahiClientFlags(0), nullptr,
                                  nullptr, &code));
  if (!b.client) {
    *error = std::string("cannot browse for NDI sources: no Avahi daemon (") +
             avahi_strerror(code) + ")";
    return false;
  }
  b.browser.reset(avahi_service_browser_new(b.client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            kServiceType, nullptr, AvahiLookupFlags(0), onBrowsed,
                                            &b));
  if (!b.browser) {
    *error = std::string("cannot browse for NDI sources: ") +
             avahi_strerror(avahi_client_errno(b.client.get()));
    return false;
  }
  // On reaching the deadline the loop ends and the sources found so far are returned as success.
  while (clock.now_ns() < wait.end_ns) {
    const int result = avahi_simple_poll_iterate(b.poll.get(), -1);
    if (result != 0) break;  // 1: quit asked, after every source is resolved; <0: failure
  }
  b.resolvers.clear();
  b.browser.reset();
  if (!b.error.empty()) {
    *error = b.error;
    return false;
  }
  // Sorted by name only; std::sort leaves equal names in no set order.
  std::sort(b.found.begin(), b.found.end(),
            [](const FoundSource& a, const FoundSource& c) { return a.name < c.name; });
  *sources = std::move(b.found);
  return true;
}

}  // namespace ndi
