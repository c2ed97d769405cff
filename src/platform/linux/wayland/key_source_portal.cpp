// The shortcut-portal key source: one thread runs a GLib main context of its own with a private session-bus
// connection (registering an application id is allowed once per connection, so none is shared with GTK). It follows
// the portal's bus name: each time the name gets an owner it registers, creates a session and binds the shortcuts,
// and when the name goes away a held "talk" counts as released. Requests follow the portal's pattern: the Response
// signal of the request path derived from our unique name and a fresh token is subscribed to before the call, since
// the portal may answer before the call returns.
#include "platform/linux/wayland/key_source_portal.h"

#include "runtime/logging.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::platform::wayland {

namespace {

// The same logger name as the evdev key source, so both hotkey sources log under one channel.
std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::hotkey"); }

// Upper bound on the synchronous version probe in portal_offers_shortcuts, so a bus where nothing
// answers for the portal holds the caller for at most two seconds.
constexpr int kProbeTimeoutMs = 2000;

// Guards g_state, which the portal thread writes through update_state and any thread reads through
// portal_state.
std::mutex g_state_mutex;
PortalState g_state;

// Runs the whole change under the lock, so a reader sees the bound flag and the shortcut list from
// the same step; the change must not call portal_state or update_state, since std::mutex is not
// recursive.
void update_state(const std::function<void(PortalState&)>& change) {
    std::lock_guard lock(g_state_mutex);
    change(g_state);
}

// Without a configured bus GLib would spawn a private daemon bound to the X display just to answer.
bool session_bus_configured() {
    // A non-empty address in the environment counts as configured without further checks.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    // Otherwise the bus must be the conventional socket at $XDG_RUNTIME_DIR/bus; an unset variable
    // gives false.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    // The error_code overload makes an unreadable directory count as no bus instead of throwing.
    std::error_code ignored;
    return runtime_dir != nullptr && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ignored);
}

// A connection of our own to the session bus, or null (logged).
GDBusConnection* open_private_session_bus() {
    // Resolves the session bus address the GIO way, then opens a new connection to it rather than
    // taking the shared singleton.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address != nullptr) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // The address string is freed whether or not the connection succeeded.
        g_free(address);
    }
    // A null bus means either no address was found (error may then be null, hence the fallback
    // text) or the connection attempt failed.
    if (bus == nullptr) {
        log()->warn("Cannot reach the session bus for the desktop's shortcuts ({})",
                    error != nullptr ? error->message : "no address");
    }
    if (error != nullptr) g_error_free(error);
    return bus;
}

// Commands that arrive before the listener publishes its virtual keys are dropped, not queued.
void run_command(hotkey::HotkeyCommand command) {
    if (auto keys = hotkey::virtual_keys()) {
        keys->run(command);
    } else {
        log()->warn("A desktop shortcut arrived before the hotkey listener runs; ignored");
    }
}

// The portal conversation. Every member is used on the source's thread only.
class PortalClient {
public:
    // The connection is borrowed: PortalClient never unrefs it, and the thread in
    // PortalKeySource::run keeps it for the process's life.
    explicit PortalClient(GDBusConnection* bus) : bus_(bus) {}

    // The unique name is read first because every request path is derived from it; the signal
    // subscriptions exist before the name watch, whose callbacks arrive on this thread's main
    // context once the loop runs.
    void start() {
        unique_name_ = g_dbus_connection_get_unique_name(bus_);
        subscribe_signal("Activated", &signal_trampoline<&PortalClient::on_activated>);
        subscribe_signal("Deactivated", &signal_trampoline<&PortalClient::on_deactivated>);
        subscribe_signal("ShortcutsChanged", &signal_trampoline<&PortalClient::on_shortcuts_changed>);
        g_bus_watch_name_on_connection(bus_, kPortalBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, &PortalClient::appeared,
                                       &PortalClient::vanished, this, nullptr);
    }

private:
    using ResponseHandler = void (PortalClient::*)(guint code, GVariant* results);

    // A request still awaiting its Response: the generation it was sent in, the member to call
    // with the answer, and the signal subscription to remove once answered.
    struct Pending {
        unsigned generation;
        ResponseHandler handler;
        guint subscription;
    };

    // Heap-allocated per asynchronous call and owned by the completion callback; expected_path is
    // empty for Register, which has no Request object.
    struct CallContext {
        PortalClient* client;
        unsigned generation;
        std::string expected_path;
    };

    // Adapts the GDBus C signal callback to a member function; self is the this passed at
    // subscription.
    template <void (PortalClient::*Handler)(GVariant* parameters)>
    static void signal_trampoline(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer self) {
        (static_cast<PortalClient*>(self)->*Handler)(parameters);
    }

    // Filtered by sender, interface, member and object path; these subscriptions are never removed
    // and serve every session the client creates.
    void subscribe_signal(const char* member, GDBusSignalCallback callback) {
        g_dbus_connection_signal_subscribe(bus_, kPortalBusName, kShortcutsInterface, member, kPortalObjectPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
    }

    static void appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<PortalClient*>(self)->on_appeared();
    }
    static void vanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<PortalClient*>(self)->on_vanished();
    }

    // Raising the generation makes answers to calls sent to an earlier owner stale: a Response
    // recorded in generation 1 is ignored once generation_ is 2.
    void on_appeared() {
        ++generation_;
        present_ = true;
        session_handle_.clear();
        update_state([](PortalState& state) {
            state.portal_present = true;
            state.session_bound = false;
        });
        log()->info("Desktop shortcut portal present: binding Tarnwick's shortcuts");
        register_app();
    }

    // Pending Requests are dropped here because their Responses can only come from the owner that
    // has gone.
    void on_vanished() {
        ++generation_;
        forget_pending_requests();
        // GIO reports an unowned name as vanished right after the watch starts, so the warning is
        // only logged when the portal was actually seen before.
        const bool was_present = present_;
        present_ = false;
        session_handle_.clear();
        update_state([](PortalState& state) {
            state.portal_present = false;
            state.session_bound = false;
            state.shortcuts.clear();
        });
        // The portal can no longer tell us the key went up: a hold in progress ends here, as when a keyboard is
        // pulled out mid-hold.
        if (talk_down_) {
            talk_down_ = false;
            run_command(hotkey::HotkeyCommand::Release);
        }
        if (was_present) log()->warn("Desktop shortcut portal gone; the shortcuts are bound again when it returns");
    }

    // Register must come before any other portal call on this connection. Portals without the registry answer
    // with an error, and the session is created all the same.
    void register_app() {
        // The generation is captured so registered() can tell whether the portal restarted while
        // Register was in flight.
        auto* context = new CallContext{this, generation_, ""};
        g_dbus_connection_call(bus_, kPortalBusName, kPortalObjectPath, kRegistryInterface, "Register",
                               g_variant_new("(s@a{sv})", kPortalAppId, empty_options()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &PortalClient::registered, context);
    }

    // A failed Register is only logged: the session is created whenever the generation still
    // matches, error or not.
    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallContext> context(static_cast<CallContext*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) {
            log()->debug("Portal application registry not used: {}", error->message);
            g_error_free(error);
        }
        if (context->generation == context->client->generation_) context->client->create_session();
    }

    // Two tokens: the session token is drawn first, then request draws the handle token, e.g.
    // tarnwick3 for the session and tarnwick4 for the Request.
    void create_session() {
        const std::string session_token = next_token();
        // The lambda captures session_token by reference, which is sound because request calls
        // make_parameters before returning.
        request("CreateSession", &PortalClient::session_created, [&](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                  g_variant_new_string(session_token.c_str()));
            return g_variant_new("(a{sv})", &options);
        });
    }

    // Only response code 0 with a string or object-path handle yields a session; otherwise
    // session_handle_ stays empty and every shortcut signal is ignored.
    void session_created(guint code, GVariant* results) {
        // Documented as a string; some portals send an object path.
        GVariant* handle = code == 0 ? g_variant_lookup_value(results, "session_handle", nullptr) : nullptr;
        const bool usable = handle != nullptr && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                                                  g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH));
        if (usable) session_handle_ = g_variant_get_string(handle, nullptr);
        if (handle != nullptr) g_variant_unref(handle);
        // The syntax check matters because the handle is later passed with the "o" type, which
        // GVariant rejects for a malformed path.
        if (!usable || !g_variant_is_object_path(session_handle_.c_str())) {
            session_handle_.clear();
            log()->warn("The desktop refused a shortcut session (response {})", code);
            return;
        }
        // Arguments: the session, the shortcut list, an empty parent window identifier, and
        // options carrying the handle token.
        request("BindShortcuts", &PortalClient::shortcuts_bound, [&](const std::string& token) {
            return g_variant_new("(o@a(sa{sv})s@a{sv})", session_handle_.c_str(), shortcuts_argument(), "",
                                 token_options(token));
        });
    }

    // On refusal the shared state keeps session_bound false, so the status can report that
    // approval is needed.
    void shortcuts_bound(guint code, GVariant* results) {
        if (code != 0) {
            // 1: the user dismissed the desktop's dialog; the status asks them to approve the shortcuts.
            log()->warn("The desktop did not bind Tarnwick's shortcuts (response {})", code);
            return;
        }
        // Only the first, bind-time list is announced in the log; later updates replace it
        // silently.
        set_shortcuts(bound_shortcuts_from_results(results), true);
        // The desktop may keep triggers the user had set before: ask what it holds now.
        request("ListShortcuts", &PortalClient::shortcuts_listed, [&](const std::string& token) {
            return g_variant_new("(o@a{sv})", session_handle_.c_str(), token_options(token));
        });
    }

    // A failed listing leaves the list from BindShortcuts in place.
    void shortcuts_listed(guint code, GVariant* results) {
        if (code == 0) set_shortcuts(bound_shortcuts_from_results(results), false);
    }

    // Counts and size are taken before the vector is moved into the shared state; three shortcuts
    // with one empty trigger log as 2 of 3.
    void set_shortcuts(std::vector<BoundShortcut> shortcuts, bool announce) {
        std::size_t with_key = 0;
        for (const BoundShortcut& shortcut : shortcuts) with_key += shortcut.trigger.empty() ? 0 : 1;
        const std::size_t total = shortcuts.size();
        update_state([&](PortalState& state) {
            state.session_bound = true;
            state.shortcuts = std::move(shortcuts);
        });
        if (announce) log()->info("Desktop shortcuts bound ({} of {} have a key)", with_key, total);
    }

    void on_activated(GVariant* parameters) { on_shortcut_signal(parameters, true); }
    void on_deactivated(GVariant* parameters) { on_shortcut_signal(parameters, false); }

    // The type is checked first because g_variant_get with a mismatched format is an error;
    // session and id are borrowed from parameters, and the timestamp and options are skipped via
    // the null pointers.
    void on_shortcut_signal(GVariant* parameters, bool activated) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        // Signals for any other session, or before a session exists, are ignored.
        if (session_handle_.empty() || session_handle_ != session) return;
        const auto command = command_for_signal(id, activated);
        if (!command) return;
        // talk_down_ remembers a Press without its Release, so on_vanished can end the hold; other
        // commands leave it as it is.
        if (*command == hotkey::HotkeyCommand::Press) talk_down_ = true;
        if (*command == hotkey::HotkeyCommand::Release || *command == hotkey::HotkeyCommand::Cancel) {
            talk_down_ = false;
        }
        run_command(*command);
    }

    // The list is taken with @ as a new reference, released after use whether or not the session
    // matched.
    void on_shortcuts_changed(GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
        const gchar* session = nullptr;
        GVariant* list = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
        if (!session_handle_.empty() && session_handle_ == session) {
            set_shortcuts(bound_shortcuts_from_list(list), false);
        }
        g_variant_unref(list);
    }

    // One portal call answered through a Request object: the Response is awaited on the path the portal will use
    // before the call goes out.
    void request(const char* method, ResponseHandler handler,
                 const std::function<GVariant*(const std::string& token)>& make_parameters) {
        // The Response subscription is recorded before the call is sent, so an answer racing the
        // method reply still finds its entry.
        const std::string token = next_token();
        const std::string path = request_path(unique_name_, token);
        pending_[path] = {generation_, handler, subscribe_response(path)};
        // Carries the expected path so request_sent can detect a portal that chose a different
        // Request path.
        auto* context = new CallContext{this, generation_, path};
        g_dbus_connection_call(bus_, kPortalBusName, kPortalObjectPath, kShortcutsInterface, method,
                               make_parameters(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               &PortalClient::request_sent, context);
    }

    // Filtering on this exact path means each subscription sees only its own Request's Response.
    guint subscribe_response(const std::string& path) {
        return g_dbus_connection_signal_subscribe(bus_, kPortalBusName, kRequestInterface, "Response", path.c_str(),
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalClient::response_arrived,
                                                  this, nullptr);
    }

    // On failure the pending entry is dropped so its subscription does not linger; on success only
    // a differing handle needs action.
    static void request_sent(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallContext> context(static_cast<CallContext*>(data));
        PortalClient& client = *context->client;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
            log()->warn("Desktop shortcut portal call failed: {}", error != nullptr ? error->message : "no reply");
            if (error != nullptr) g_error_free(error);
            client.drop_pending(context->expected_path);
            return;
        }
        // The handle is borrowed from reply and stays valid until the unref below, after
        // move_pending has copied it into strings.
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals older than the token convention pick a path of their own: follow it.
        if (handle != context->expected_path) client.move_pending(context->expected_path, handle);
        g_variant_unref(reply);
    }

    static void response_arrived(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
        static_cast<PortalClient*>(self)->on_response(path, parameters);
    }

    // The Pending is copied before drop_pending erases it and unsubscribes, so each Request is
    // handled at most once even if stale or malformed.
    void on_response(const std::string& path, GVariant* parameters) {
        auto found = pending_.find(path);
        if (found == pending_.end()) return;
        const Pending pending = found->second;
        drop_pending(path);
        if (pending.generation != generation_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            return;
        }
        guint code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        (this->*pending.handler)(code, results);
        g_variant_unref(results);
    }

    // A missing entry means the Response already arrived on the expected path; otherwise the
    // subscription moves to the portal's chosen path under the same generation and handler.
    void move_pending(const std::string& from, const std::string& to) {
        auto found = pending_.find(from);
        if (found == pending_.end()) return;  // already answered on the expected path
        Pending pending = found->second;
        drop_pending(from);
        pending.subscription = subscribe_response(to);
        pending_[to] = pending;
    }

    void drop_pending(const std::string& path) {
        auto found = pending_.find(path);
        if (found == pending_.end()) return;
        g_dbus_connection_signal_unsubscribe(bus_, found->second.subscription);
        pending_.erase(found);
    }

    // Unsubscribes every outstanding Request at once; used when the portal's name loses its owner.
    void forget_pending_requests() {
        for (const auto& [path, pending] : pending_) g_dbus_connection_signal_unsubscribe(bus_, pending.subscription);
        pending_.clear();
    }

    // The counter never resets, so tokens stay unique across portal restarts on this connection:
    // tarnwick1, tarnwick2, and so on.
    std::string next_token() { return "tarnwick" + std::to_string(++token_counter_); }

    // Returns a floating reference, which the @ in g_variant_new consumes.
    static GVariant* empty_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    static GVariant* token_options(const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_builder_end(&options);
    }

    GDBusConnection* bus_;
    std::string unique_name_;
    // Incremented on each appearance or disappearance of the portal; calls and Responses tagged
    // with an older value are ignored.
    unsigned generation_ = 0;
    unsigned token_counter_ = 0;
    // Empty whenever no session is established; shortcut signals are matched against it.
    std::string session_handle_;
    bool present_ = false;
    bool talk_down_ = false;
    // Outstanding Requests keyed by the object path their Response will arrive on.
    std::map<std::string, Pending> pending_;
};

// The sink is unused: shortcut commands reach the listener through run_command instead.
class PortalKeySource final : public KeySource {
public:
    // Lives for the whole process, as the listener does; the thread is detached with it.
    bool start_events(KeyEventSink) override {
        try {
            std::thread([] { run(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // The portal reports shortcuts, not keys: no key is seen down, and keys stay with the focused window.
    bool is_key_down(std::uint16_t) override { return false; }
    std::uint64_t current_flags() override { return 0; }
    void set_swallowed_keys(std::vector<std::uint16_t>) override {}
    bool post_key_up(std::uint16_t) override { return false; }

private:
    // The new context is made thread-default before the connection is opened, so the connection's
    // signals and async replies dispatch on this thread; the loop never returns, which keeps the
    // stack-held client alive for the raw this pointers in its callbacks.
    static void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = open_private_session_bus();
        if (bus == nullptr) return;
        PortalClient client(bus);
        client.start();
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);
    }
};

}  // namespace

// A quick synchronous probe on the shared session connection: any reply to reading the shortcuts
// interface's version property counts as support, and the configured-bus check comes first to
// avoid an autolaunched bus.
bool portal_offers_shortcuts() {
    if (!session_bus_configured()) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kProbeTimeoutMs, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

std::shared_ptr<KeySource> make_portal_key_source() { return std::make_shared<PortalKeySource>(); }

// Returns a copy taken under the lock, so the caller never holds a reference into state the portal
// thread is changing.
PortalState portal_state() {
    std::lock_guard lock(g_state_mutex);
    return g_state;
}

}  // namespace tarnwick::platform::wayland
