/*
 * Drives the desktop's screen-cast portal from a worker thread over a private session-bus
 * connection, and publishes the outcome as a State guarded by a mutex. open() creates a fresh main
 * context and cancellable, sets Asking and starts the worker; run() makes that context the thread
 * default and lets a Conversation read the portal's properties, then call CreateSession,
 * SelectSources, Start and OpenPipeWireRemote twice. While streaming, the conversation waits on
 * the context for the session's Closed signal, the portal or bus going away, or the owner stopping
 * it. Its destructor closes the session and the connection. close() stops the worker before
 * freeing the context and cancellable it uses.
 */
#include "engine/capture/portal_screen_cast.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/log.h"

namespace engine {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Each portal call may block for up to 10 s; the Close sent on teardown waits only 1 s, which
// bounds how long close() blocks.
constexpr int kCallTimeout_ms = 10000;
constexpr int kCloseTimeout_ms = 1000;

// What SelectSources' options and AvailableSourceTypes, AvailableCursorModes mean.
constexpr guint32 kMonitorSources = 1;
constexpr guint32 kPointerHidden = 1, kPointerEmbedded = 2, kPointerMetadata = 4;
constexpr guint32 kPersistUntilRevoked = 2;
// Restore tokens and persist_mode came with version 4 of the interface.
constexpr guint32 kPersistVersion = 4;

// Deleters so GLib objects, variants and errors are released on every early return.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The session bus's address, without GLib's fall-back of launching a bus through the X server:
// a program that finds no session bus is told so, and starts nothing.
std::optional<std::string> sessionBusAddress() {
  // An empty DBUS_SESSION_BUS_ADDRESS counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  // Fallback: the conventional "bus" socket in the runtime directory, used only if stat reports a
  // socket; XDG_RUNTIME_DIR=/run/user/1000 gives "unix:path=/run/user/1000/bus".
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// A sentence for an error of the portal's first call, which is where an absent portal shows.
std::string portalMissing(GError* error) {
  // Nobody owns the portal's name: the portal service itself is absent.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return "no screen-cast portal on the session bus (xdg-desktop-portal is not running)";
  // The portal answers but has no ScreenCast interface or property set to read.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
    return "the desktop portal offers no screen cast here (no back end for this desktop, such as "
           "xdg-desktop-portal-gnome, -kde or -wlr)";
  // Removes the remote error-name prefix so only the readable message is appended.
  g_dbus_error_strip_remote_error(error);
  return std::string("the screen-cast portal did not answer: ") + error->message;
}

// "a{sv}" from (key, value) pairs; each value is a floating GVariant the builder sinks.
GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  // Entries whose value is null are skipped, which lets callers pass optional options as nullptr;
  // options({}) yields an empty dictionary.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries)
    if (value) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

}  // namespace

// One attempt at a session, from the first call to the end, on the portal's thread. Signals are
// dispatched only while this thread iterates its context, so nothing here needs a lock.
class PortalScreenCast::Conversation {
 public:
  // Lives only inside PortalScreenCast::run, so owner_ outlives it.
  Conversation(PortalScreenCast& owner, GMainContext* context) : owner_(owner), context_(context) {}

  // Order matters: the session is closed while the connection still works, signals are
  // unsubscribed and the "closed" handler disconnected before the connection is closed, so no
  // callback reaches this object afterwards.
  ~Conversation() {
    if (!connection_) return;
    // session_ is non-empty only once CreateSession gave a valid object path, because an invalid
    // one is cleared.
    if (!session_.empty()) {
      // Not cancellable: the owner cancelled everything else by now, and the portal is to know.
      ErrorPtr ignored;
      // The reply and error are only released; a failed Close changes nothing.
      GError* error = nullptr;
      VariantPtr reply(g_dbus_connection_call_sync(
          connection_.get(), kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCloseTimeout_ms, nullptr, &error));
      ignored.reset(error);
    }
    // Unsubscribing makes GLib call freeSubscription for each Subscription; ask() has already
    // removed its own Response subscriptions from this list.
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    if (closedHandler_) g_signal_handler_disconnect(connection_.get(), closedHandler_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
    // Let what the connection queued on our context go, so that nothing of it outlives us.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // The whole conversation; returns with the status it came to (never Asking).
  State run(const Request& request) {
    // Collects why, asked and declined across the steps; every early return hands it back as the
    // final status.
    State failed;
    failed.phase = Phase::Failed;
    if (!connect(&failed.why)) return failed;

    // GetAll is the first call to the portal, so first=true turns its errors into portalMissing's
    // sentences.
    VariantPtr properties = call(kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", kScreenCast), "(a{sv})", &failed.why, true);
    if (!properties) return failed;
    VariantPtr table(g_variant_get_child_value(properties.get(), 0));
    // Properties the portal omits stay 0: version 0 disables persistence, sourceTypes 0 fails the
    // monitor check, and pointerModes 0 leaves cursor_mode out.
    guint32 version = 0, sourceTypes = 0, pointerModes = 0;
    g_variant_lookup(table.get(), "version", "u", &version);
    g_variant_lookup(table.get(), "AvailableSourceTypes", "u", &sourceTypes);
    g_variant_lookup(table.get(), "AvailableCursorModes", "u", &pointerModes);
    if (!(sourceTypes & kMonitorSources)) {
      failed.why = "the screen-cast portal cannot cast monitors here";
      return failed;
    }

    // CreateSession
    std::string sessionToken = "lumavex" + std::to_string(++counter_);
    VariantPtr results;
    if (!ask(
            "CreateSession", "create a session",
            [&](const char* handle) {
              return g_variant_new(
                  "(@a{sv})",
                  options({{"handle_token", g_variant_new_string(handle)},
                           {"session_handle_token", g_variant_new_string(sessionToken.c_str())}}));
            },
            &results, &failed))
      return failed;
    // The session handle is accepted whether it is typed as a string or an object path; the next
    // check validates its syntax.
    if (VariantPtr handle(g_variant_lookup_value(results.get(), "session_handle", nullptr));
        handle && (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
      session_ = g_variant_get_string(handle.get(), nullptr);
    if (!g_variant_is_object_path(session_.c_str())) {
      session_.clear();
      failed.why = "the screen-cast portal gave no session";
      return failed;
    }
    // Kept until the destructor, so a Closed signal is seen during any later step as well as while
    // streaming.
    subscribe("org.freedesktop.portal.Session", "Closed", session_.c_str(),
              &Conversation::onClosed);

    // SelectSources: one monitor, and the pointer as asked where the portal can.
    State streaming;
    streaming.phase = Phase::Streaming;
    // Preference order is embedded, then metadata, then hidden. With pointerModes = 5 (hidden and
    // metadata) and showPointer set, the result is 4, metadata; with showPointer off, 5 & 1 gives
    // 1, hidden.
    guint32 pointer = 0;
    if (request.showPointer) {
      pointer = (pointerModes & kPointerEmbedded)   ? kPointerEmbedded
                : (pointerModes & kPointerMetadata) ? kPointerMetadata
                                                    : (pointerModes & kPointerHidden);
    } else {
      pointer = pointerModes & kPointerHidden;
    }
    // A pointer of 0 (nothing usable offered, so cursor_mode is omitted) is still reported as
    // "hidden".
    streaming.pointer = pointer == kPointerEmbedded   ? "embedded"
                        : pointer == kPointerMetadata ? "metadata"
                                                      : "hidden";
    // Persistence is requested only from interface version 4 on, and a restore token is sent only
    // when persisting and one was given.
    const bool persist = version >= kPersistVersion;
    const bool restore = persist && !request.restoreToken.empty();
    failed.asked = true;  // from here on the portal may show the person its dialog
    if (!ask(
            "SelectSources", "choose a monitor",
            [&](const char* handle) {
              return g_variant_new(
                  "(o@a{sv})", session_.c_str(),
                  options(
                      {{"handle_token", g_variant_new_string(handle)},
                       {"types", g_variant_new_uint32(kMonitorSources)},
                       {"multiple", g_variant_new_boolean(FALSE)},
                       {"cursor_mode", pointer ? g_variant_new_uint32(pointer) : nullptr},
                       {"persist_mode",
                        persist ? g_variant_new_uint32(kPersistUntilRevoked) : nullptr},
                       {"restore_token",
                        restore ? g_variant_new_string(request.restoreToken.c_str()) : nullptr}}));
            },
            &results, &failed))
      return failed;

    // Start: the monitor's stream, and a token for next time.
    if (!ask(
            "Start", "start the cast",
            [&](const char* handle) {
              // The empty string is the parent window identifier: no window is named for the
              // portal's dialog.
              return g_variant_new("(os@a{sv})", session_.c_str(), "",
                                   options({{"handle_token", g_variant_new_string(handle)}}));
            },
            &results, &failed))
      return failed;
    VariantPtr streams(
        g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    // Only the first stream is used; SelectSources asked for a single monitor.
    if (!streams || g_variant_n_children(streams.get()) == 0) {
      failed.why = "the screen-cast portal started no stream";
      return failed;
    }
    VariantPtr stream(g_variant_get_child_value(streams.get(), 0));
    VariantPtr streamProperties;
    {
      GVariant* props = nullptr;
      // Both the node id and the stream's properties are taken; the size entry is optional, so
      // width and height stay 0 without it.
      g_variant_get(stream.get(), "(u@a{sv})", &streaming.node, &props);
      streamProperties.reset(props);
    }
    g_variant_lookup(streamProperties.get(), "size", "(ii)", &streaming.width, &streaming.height);
    const char* token = nullptr;
    // The portal returns restore_token only when it persisted the choice; otherwise
    // streaming.restoreToken stays empty.
    if (g_variant_lookup(results.get(), "restore_token", "&s", &token) && token)
      streaming.restoreToken = token;

    // OpenPipeWireRemote: the connections to PipeWire that may see this session's stream. The
    // capture works without the second; it then cannot tell when the desktop ends the stream
    // without closing the session.
    CastRemotes remotes;
    // Without a pictures connection the session is useless and fails; a missing watch connection
    // is only logged.
    if (!openRemote(&remotes.pictures, &failed.why)) return failed;
    std::string why;
    if (!openRemote(&remotes.watch, &why))
      owner_.log_.warn("the stream is not watched: %s", why.c_str());
    {
      // The remotes are stored before set(streaming) notifies the owner, so a takeRemotes() called
      // from changed_ already finds them.
      std::lock_guard lock(owner_.mutex_);
      owner_.remotes_ = std::move(remotes);
    }
    owner_.set(streaming);
    owner_.log_.debug("the portal casts node %u (%dx%d), pointer %s, restore token %s",
                      streaming.node, streaming.width, streaming.height, streaming.pointer.c_str(),
                      streaming.restoreToken.empty() ? "none" : "given");

    // Blocks for the whole cast, until the session closes, the portal or bus disappears, or
    // close() sets stopping_.
    iterateUntil([this] { return closed_ || gone_; });
    // After a stop the owner's run() publishes nothing, so this return value is not used.
    if (owner_.stopping_) return streaming;
    State ended;
    ended.phase = Phase::Ended;
    // A Closed signal takes precedence over the portal or bus leaving.
    ended.why = closed_ ? "the desktop ended the screen cast (sharing was stopped, or the monitor "
                          "went away)"
                        : goneWhy_;
    return ended;
  }

 private:
  using SignalHandler = void (Conversation::*)(GVariant* parameters);

  // A private connection rather than the shared one, created with the owner's cancellable so
  // close() can abort the connect.
  bool connect(std::string* why) {
    auto address = sessionBusAddress();
    if (!address) {
      *why = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
      return false;
    }
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION performs the bus handshake that assigns the unique name ask() builds
    // request paths from.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, owner_.cancel_, &error);
    if (!connection) {
      ErrorPtr owned(error);
      *why = std::string("cannot reach the session bus: ") + error->message;
      return false;
    }
    connection_.reset(connection);
    // A connection of our own never ends the process when the bus goes (GLib's default for the
    // shared one does).
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // The connection closing (the bus went away) ends the current wait through gone_.
    closedHandler_ =
        g_signal_connect(connection, "closed", G_CALLBACK(&Conversation::onBusClosed), this);
    // The portal going away ends whatever it was doing for us.
    guint id = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE, &Conversation::onSignal,
        new Subscription{this, &Conversation::onOwnerChanged}, &Conversation::freeSubscription);
    subscriptions_.push_back(id);
    return true;
  }

  // Heap-allocated binding of this object and a member handler, passed as user data and freed by
  // GLib through freeSubscription when the subscription is removed.
  struct Subscription {
    Conversation* self;
    SignalHandler handler;
  };
  // Trampoline from GLib's C callback to the bound member function.
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* s = static_cast<Subscription*>(data);
    (s->self->*(s->handler))(parameters);
  }
  static void freeSubscription(gpointer data) { delete static_cast<Subscription*>(data); }
  static void onBusClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Conversation*>(data);
    self->gone_ = true;
    self->goneWhy_ = "the session bus went away";
  }

  // No sender filter; the object path narrows the match to this session or request.
  guint subscribe(const char* interface, const char* member, const char* path,
                  SignalHandler handler) {
    guint id = g_dbus_connection_signal_subscribe(
        connection_.get(), nullptr, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Conversation::onSignal, new Subscription{this, handler}, &Conversation::freeSubscription);
    subscriptions_.push_back(id);
    return id;
  }

  void onOwnerChanged(GVariant* parameters) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
    // A non-empty new owner means the name changed hands, not that it was lost; only ("…", ":1.5",
    // "") marks the portal as gone.
    if (after && *after) return;
    gone_ = true;
    goneWhy_ = "the screen-cast portal went away";
  }
  // response_ is read by ask(): 0 succeeds, 1 is a refusal in the dialog, any other value is a
  // failure.
  void onResponse(GVariant* parameters) {
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response_, &results);
    results_.reset(results);
    responded_ = true;
  }
  void onClosed(GVariant*) { closed_ = true; }

  // Runs the context until `done` or the owner stops us.
  template <class Done>
  void iterateUntil(Done done) {
    while (!done() && !owner_.stopping_) g_main_context_iteration(context_, TRUE);
  }

  // The reply must match replyType or the call fails; the owner's cancellable aborts a blocking
  // call when close() runs.
  VariantPtr call(const char* path, const char* interface, const char* method, GVariant* parameters,
                  const char* replyType, std::string* why, bool first = false) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), kPortal, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeout_ms, owner_.cancel_, &error);
    if (!reply) {
      ErrorPtr owned(error);
      if (first) {
        *why = portalMissing(error);
      } else {
        g_dbus_error_strip_remote_error(error);
        *why = std::string("the screen-cast portal refused ") + method + ": " + error->message;
      }
      return nullptr;
    }
    return VariantPtr(reply);
  }

  // One request: the Response signal on the request's object is listened for before the call,
  // at the path the portal will use (made of our unique name and the handle token), so that a
  // portal that answers at once is not missed.
  template <class Parameters>
  bool ask(const char* method, const char* what, Parameters parameters, VariantPtr* results,
           State* failed) {
    // The request path is the portal's documented one: for unique name ":1.42" the sender becomes
    // "1_42" and the path "/org/freedesktop/portal/desktop/request/1_42/" plus the token.
    std::string token = "lumavex" + std::to_string(++counter_);
    std::string sender = g_dbus_connection_get_unique_name(connection_.get()) + 1;
    for (char& c : sender)
      if (c == '.') c = '_';
    std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    // Cleared before subscribing so an answer to an earlier request can never satisfy this one.
    responded_ = false;
    results_.reset();
    guint id = subscribe("org.freedesktop.portal.Request", "Response", path.c_str(),
                         &Conversation::onResponse);
    VariantPtr reply =
        call(kPortalPath, kScreenCast, method, parameters(token.c_str()), "(o)", &failed->why);
    // Waits only if the call succeeded; a failed call has already written failed->why.
    if (reply) iterateUntil([this] { return responded_ || gone_; });
    // Removed from subscriptions_ as well, so the destructor does not unsubscribe the same id
    // again.
    g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    std::erase(subscriptions_, id);
    // A stop ends the attempt silently; close() resets the status anyway.
    if (!reply || owner_.stopping_) return false;
    // The wait ended without an answer, so gone_ ended it.
    if (!responded_) {
      failed->why = goneWhy_;
      return false;
    }
    if (response_ == 1) {
      failed->why = "the request to share the monitor was declined";
      failed->declined = true;
      return false;
    }
    if (response_ != 0) {
      failed->why =
          std::string("the screen-cast portal could not ") + what + " (its own log may say why)";
      return false;
    }
    *results = std::move(results_);
    return true;
  }

  // The reply's handle is an index into the returned descriptor list, not a descriptor; the list
  // is unreffed on return, closing its own copies.
  bool openRemote(UniqueFd* remote, std::string* why) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection_.get(), kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", session_.c_str(), options({})), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeout_ms, nullptr, &fds, owner_.cancel_, &error));
    GObjectPtr<GUnixFDList> list(fds);
    if (!reply) {
      ErrorPtr owned(error);
      g_dbus_error_strip_remote_error(error);
      *why = std::string("the screen-cast portal opened no PipeWire connection: ") + error->message;
      return false;
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    int fd = list ? g_unix_fd_list_get(list.get(), index, &error) : -1;  // a copy of our own
    if (fd < 0) {
      if (error) g_error_free(error);
      *why = "the screen-cast portal handed over no PipeWire connection";
      return false;
    }
    *remote = UniqueFd(fd);
    return true;
  }

  PortalScreenCast& owner_;
  GMainContext* context_;
  GObjectPtr<GDBusConnection> connection_;
  gulong closedHandler_ = 0;
  std::vector<guint> subscriptions_;
  std::string session_;
  // Feeds the session and handle tokens, so tokens are unique within one conversation.
  unsigned counter_ = 0;
  bool responded_ = false;
  // Defaults to a failure code, so an unset value never reads as success.
  guint32 response_ = 2;
  VariantPtr results_;
  bool closed_ = false;
  bool gone_ = false;
  std::string goneWhy_ = "the screen-cast portal went away";
};

PortalScreenCast::PortalScreenCast(Clock& clock, const ObjectLog& log,
                                   std::function<void()> changed)
    : log_(log), changed_(std::move(changed)), thread_(clock) {}

PortalScreenCast::~PortalScreenCast() {
  close();
}

// Closes any earlier session first, so at most one conversation thread exists; stopping_ is
// cleared before the new thread can read it.
void PortalScreenCast::open(const Request& request) {
  close();
  stopping_ = false;
  context_ = g_main_context_new();
  cancel_ = g_cancellable_new();
  State asking;
  asking.phase = Phase::Asking;
  set(asking);
  // The stop function captures these exact objects: it sets stopping_, cancels any blocking D-Bus
  // call, and wakes the context so iterateUntil rechecks its condition.
  GMainContext* context = context_;
  GCancellable* cancel = cancel_;
  thread_.start(
      "lvx-src-portal", [this, request] { run(request); },
      [this, context, cancel] {
        stopping_ = true;
        g_cancellable_cancel(cancel);
        g_main_context_wakeup(context);
      });
}

// The thread stops before the context and cancellable it uses are unreffed; the status returns to
// Idle without calling changed_.
void PortalScreenCast::close() {
  thread_.stop();
  if (context_) g_main_context_unref(std::exchange(context_, nullptr));
  if (cancel_) g_object_unref(std::exchange(cancel_, nullptr));
  std::lock_guard lock(mutex_);
  remotes_ = {};
  status_ = State{};
}

PortalScreenCast::State PortalScreenCast::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Moves the remotes out, so a second call returns empty descriptors.
CastRemotes PortalScreenCast::takeRemotes() {
  std::lock_guard lock(mutex_);
  return std::move(remotes_);
}

void PortalScreenCast::run(Request request) {
  // Makes the conversation's signal callbacks dispatch on this context and nowhere else.
  g_main_context_push_thread_default(context_);
  State end;
  {
    // Scoped so the Conversation's destructor (session Close, context drain) runs before the
    // context stops being the thread default.
    Conversation conversation(*this, context_);
    end = conversation.run(request);
  }
  g_main_context_pop_thread_default(context_);
  // When stopped, the end is not published; close() sets Idle instead.
  if (!stopping_) set(end);
}

// Every status other than Streaming drops the remotes; changed_ runs outside the lock, so it may
// call status() or takeRemotes() without deadlocking.
void PortalScreenCast::set(const State& status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    if (status.phase != Phase::Streaming) remotes_ = {};
  }
  if (changed_) changed_();
}

// A forced value wins, an unknown one falls through to the session checks, and an empty
// WAYLAND_DISPLAY counts as unset: ("x11", "wayland-0", "wayland") gives X11, (nullptr, nullptr,
// "wayland") gives Portal.
CapturePath pickCapturePath(const char* forced, const char* waylandDisplay,
                            const char* sessionType) {
  if (forced && std::strcmp(forced, "x11") == 0) return CapturePath::X11;
  if (forced && std::strcmp(forced, "portal") == 0) return CapturePath::Portal;
  if (waylandDisplay && *waylandDisplay) return CapturePath::Portal;
  if (sessionType && std::strcmp(sessionType, "wayland") == 0) return CapturePath::Portal;
  return CapturePath::X11;
}

CapturePath capturePathFromEnvironment() {
  const char* forced = std::getenv("LUMAVEX_CAPTURE");
  // Warns only for a non-empty value that is neither choice, and only once per process however
  // often this runs.
  if (forced && *forced && std::strcmp(forced, "x11") != 0 && std::strcmp(forced, "portal") != 0) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      log.warn("LUMAVEX_CAPTURE=%s is neither x11 nor portal; going by the session",
               Log::printable(forced, 40).c_str());
    });
  }
  return pickCapturePath(forced, std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

}  // namespace engine
