#include "platform/linux/wayland/paste_portal.h"

#include "runtime/app_paths.h"
#include "runtime/files.h"

#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace tarnwick::platform::wayland {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kTokenFileName = "remote-desktop-token";

constexpr guint32 kKeyboardDevice = 1;
// Kept until the user revokes it in the desktop's settings (1 would last only while Tarnwick runs).
constexpr guint32 kPersistUntilRevoked = 2;
// Request responses: 0 success, 1 the user cancelled the dialog, 2 the interaction ended some other way.
constexpr guint32 kResponseCancelled = 1;

constexpr int kCallTimeoutMs = 10'000;
constexpr auto kQuickAnswer = std::chrono::seconds(10);
// Start shows the consent dialog when no grant is kept: the user needs time to read it.
constexpr auto kConsentAnswer = std::chrono::seconds(90);
// The keys travel portal -> compositor as separate calls; spaced like the other routes' keys so a compositor that
// creates its virtual keyboard lazily never loses the first one.
constexpr auto kKeySpacing = milliseconds(40);

std::atomic<bool> g_consent_refused{false};
std::mutex g_paste_mutex;  // one session at a time: two pastes must not interleave their chords

struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error) g_error_free(error);
    }
    std::string message() const { return error ? error->message : "unknown error"; }
};

struct VariantOwner {
    GVariant* value = nullptr;
    ~VariantOwner() {
        if (value) g_variant_unref(value);
    }
};

// A private main context, the calling thread's default while it exists: the Request signals this thread subscribes
// to are dispatched there, so waiting for them needs neither the GTK main loop nor its thread.
class ThreadContext {
public:
    ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    // Dispatches this context's events until `done` holds or the deadline passes.
    bool run_until(const std::function<bool()>& done, steady_clock::time_point deadline) {
        while (!done()) {
            if (steady_clock::now() >= deadline) return false;
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

private:
    GMainContext* context_;
};

std::string random_token() {
    static std::mt19937_64 generator{std::random_device{}()};
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return "tarnwick" + std::to_string(generator() % 1'000'000'000ULL);
}

// The Request object's path the portal will use: the caller's unique name without its ':' and with '.' as '_'.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

struct Response {
    guint32 code = 2;
    VariantOwner results;  // a{sv}

    std::string string_result(const char* key) const {
        const gchar* text = nullptr;
        if (results.value && g_variant_lookup(results.value, key, "&s", &text)) return text;
        return {};
    }
};

struct ResponseWait {
    bool arrived = false;
    Response* response = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* wait = static_cast<ResponseWait*>(data);
    if (wait->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(parameters, "(u@a{sv})", &wait->response->code, &wait->response->results.value);
    wait->arrived = true;
}

class Subscription {
public:
    Subscription(GDBusConnection* bus, const std::string& path, ResponseWait* wait)
        : bus_(bus),
          id_(g_dbus_connection_signal_subscribe(bus, kPortalName, kRequest, "Response", path.c_str(), nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_response, wait, nullptr)) {}
    ~Subscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    GDBusConnection* bus_;
    guint id_;
};

// `options` with the request's handle_token added: the caller's own entries first.
GVariant* options_with_token(const std::string& token, const std::function<void(GVariantBuilder*)>& add) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (add) add(&builder);
    return g_variant_builder_end(&builder);
}

// One portal method answered through a Request object. The Response signal is subscribed before the call, on the
// path the portal derives from the token, so an answer that comes back at once is not missed.
runtime::Result<std::unique_ptr<Response>> call_with_request(
    GDBusConnection* bus, ThreadContext& context, const char* method,
    const std::function<GVariant*(const std::string& token)>& parameters, steady_clock::duration patience) {
    const std::string token = random_token();
    auto response = std::make_unique<Response>();
    ResponseWait wait{.response = response.get()};
    std::optional<Subscription> subscription(std::in_place, bus, request_path(bus, token), &wait);
    GErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kRemoteDesktop, method,
                                                   parameters(token), G_VARIANT_TYPE("(o)"),
                                                   G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.error)};
    if (!reply.value) return runtime::fail(std::string(method) + ": " + error.message());
    const gchar* handle = nullptr;
    g_variant_get(reply.value, "(&o)", &handle);
    if (!wait.arrived && handle != request_path(bus, token)) {
        // A portal older than the documented path scheme names its own Request object.
        subscription.emplace(bus, handle, &wait);
    }
    if (!context.run_until([&] { return wait.arrived; }, steady_clock::now() + patience)) {
        return runtime::fail(std::string(method) + ": the portal never answered");
    }
    return response;
}

runtime::Status call_plain(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                           GVariant* parameters) {
    GErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(bus, kPortalName, path, interface, method, parameters, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.error)};
    if (!reply.value) return runtime::fail(std::string(method) + ": " + error.message());
    return {};
}

runtime::Result<GDBusConnection*> session_bus() {
    GErrorOwner error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
    if (!bus) return runtime::fail("no session bus: " + error.message());
    return bus;
}

runtime::Result<guint32> read_property(GDBusConnection* bus, const char* name) {
    GErrorOwner error;
    VariantOwner reply{g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                   "Get", g_variant_new("(ss)", kRemoteDesktop, name),
                                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                   nullptr, &error.error)};
    if (!reply.value) return runtime::fail(error.message());
    VariantOwner value;
    g_variant_get(reply.value, "(v)", &value.value);
    if (!g_variant_is_of_type(value.value, G_VARIANT_TYPE_UINT32)) {
        return runtime::fail(std::string(name) + " is not a number");
    }
    return g_variant_get_uint32(value.value);
}

class TokenStore {
public:
    TokenStore() : path_(portal_restore_token_path(std::getenv("HOME"))) {}

    std::string load() const {
        auto text = runtime::read_file(path_);
        return text ? *text : std::string();
    }

    // A kept grant is written over the old one: the portal may hand out a new token at every start.
    void save(const std::string& token) const {
        if (token.empty()) return;
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
        (void)runtime::write_file_atomic(path_, token);  // 0600: the token is the user's grant, for no one else
    }

    void forget() const {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

// A started session with a keyboard; closed when it goes out of scope, so no sharing indicator is left behind.
class PortalSession {
public:
    PortalSession(GDBusConnection* bus, std::string handle) : bus_(bus), handle_(std::move(handle)) {}
    ~PortalSession() {
        (void)call_plain(bus_, handle_.c_str(), kSession, "Close", nullptr);
    }
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    const std::string& handle() const { return handle_; }

    runtime::Status key(int evdev_code, bool pressed) {
        // The portal takes Linux input event codes (as the kernel's evdev reports them), not X11 keycodes.
        GVariantBuilder no_options;
        g_variant_builder_init(&no_options, G_VARIANT_TYPE_VARDICT);
        auto sent = call_plain(bus_, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeycode",
                               g_variant_new("(oa{sv}iu)", handle_.c_str(), &no_options, evdev_code,
                                             pressed ? 1U : 0U));
        std::this_thread::sleep_for(kKeySpacing);
        return sent;
    }

private:
    GDBusConnection* bus_;
    std::string handle_;
};

// CreateSession, then SelectDevices (keyboard; a kept grant offered back), then Start (the consent dialog unless the
// grant is honoured). A refused grant is answered by the portal with a dialog of its own and a new token.
runtime::Result<std::unique_ptr<PortalSession>> open_session(GDBusConnection* bus, ThreadContext& context,
                                                             unsigned version, const TokenStore& tokens) {
    auto created = call_with_request(bus, context, "CreateSession", [](const std::string& token) {
        const std::string session_token = "tarnwick_session_" + random_token();
        return g_variant_new("(@a{sv})", options_with_token(token, [&](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        }));
    }, kQuickAnswer);
    if (!created) return runtime::fail(created.error());
    if ((*created)->code != 0) return runtime::fail("CreateSession: the portal refused a session");
    const std::string handle = (*created)->string_result("session_handle");
    if (!g_variant_is_object_path(handle.c_str())) return runtime::fail("CreateSession: no session in the answer");
    auto session = std::make_unique<PortalSession>(bus, handle);

    const bool persist = version >= 2;
    const std::string kept = persist ? tokens.load() : std::string();
    auto selected = call_with_request(bus, context, "SelectDevices", [&](const std::string& token) {
        return g_variant_new("(o@a{sv})", handle.c_str(), options_with_token(token, [&](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
            if (!persist) return;
            g_variant_builder_add(b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (!kept.empty()) g_variant_builder_add(b, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
        }));
    }, kQuickAnswer);
    if (!selected) return runtime::fail(selected.error());
    if ((*selected)->code != 0) return runtime::fail("SelectDevices: the portal refused a keyboard");

    auto started = call_with_request(bus, context, "Start", [&](const std::string& token) {
        return g_variant_new("(os@a{sv})", handle.c_str(), "", options_with_token(token, nullptr));
    }, kConsentAnswer);
    if (!started) return runtime::fail(started.error());
    if ((*started)->code == kResponseCancelled) {
        g_consent_refused = true;
        return runtime::fail("the request to press keys was declined in the desktop's dialog");
    }
    if ((*started)->code != 0) {
        // A kept grant the portal no longer honours must not be offered again: the next start asks afresh.
        if (!kept.empty()) tokens.forget();
        return runtime::fail("Start: the portal ended the request (response " + std::to_string((*started)->code) + ")");
    }
    guint32 devices = 0;
    if ((*started)->results.value) g_variant_lookup((*started)->results.value, "devices", "u", &devices);
    if ((devices & kKeyboardDevice) == 0) return runtime::fail("Start: no keyboard was granted");
    if (persist) tokens.save((*started)->string_result("restore_token"));
    return session;
}

runtime::Status press(PortalSession& session, bool with_shift) {
    // Each session brings a keyboard device new to the seat. The focused window already holds the keyboard focus
    // (the user just let go of the hold key), so the device's first key reaches it after one ordinary spacing: on a
    // headless mutter a new session's chord sent so arrived whole every time into a focused field. Only a window
    // that never had the focus loses a first key, which mutter spends on giving it the focus.
    std::this_thread::sleep_for(kKeySpacing);
    std::vector<int> held = {KEY_LEFTCTRL};
    if (with_shift) held.push_back(KEY_LEFTSHIFT);
    runtime::Status status;
    for (int code : held) {
        if (status) status = session.key(code, true);
    }
    if (status) status = session.key(KEY_V, true);
    if (status) status = session.key(KEY_V, false);
    // The modifiers go up even after a failure, so none is left held in the user's session.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        auto released = session.key(*it, false);
        if (status && !released) status = released;
    }
    return status;
}

}  // namespace

std::filesystem::path portal_restore_token_path(const char* home) {
    return runtime::app_support_dir(home) / kTokenFileName;
}

bool portal_consent_refused() { return g_consent_refused.load(); }

runtime::Result<RemoteDesktopPortal> probe_remote_desktop_portal() {
    auto bus = session_bus();
    if (!bus) return runtime::fail("no remote-desktop portal: " + bus.error().message());
    GDBusConnection* connection = *bus;
    auto version = read_property(connection, "version");
    auto devices = version ? read_property(connection, "AvailableDeviceTypes") : version;
    g_object_unref(connection);
    if (!version) return runtime::fail("no remote-desktop portal: " + version.error().message());
    if (!devices) return runtime::fail("the remote-desktop portal: " + devices.error().message());
    if ((*devices & kKeyboardDevice) == 0) return runtime::fail("the remote-desktop portal offers no keyboard");
    return RemoteDesktopPortal{.version = *version};
}

runtime::Status portal_paste_chord(bool with_shift) {
    std::lock_guard lock(g_paste_mutex);
    auto portal = probe_remote_desktop_portal();
    if (!portal) return runtime::fail(portal.error());
    auto bus = session_bus();
    if (!bus) return runtime::fail(bus.error());
    GDBusConnection* connection = *bus;
    runtime::Status status;
    {
        ThreadContext context;
        const TokenStore tokens;
        const bool had_grant = !tokens.load().empty();
        auto session = open_session(connection, context, portal->version, tokens);
        if (!session && had_grant && tokens.load().empty() && !portal_consent_refused()) {
            // The kept grant was turned down: ask the user again now rather than lose this paste.
            session = open_session(connection, context, portal->version, tokens);
        }
        status = session ? press(**session, with_shift) : runtime::Status(runtime::fail(session.error()));
    }
    g_object_unref(connection);
    return status;
}

}  // namespace tarnwick::platform::wayland
