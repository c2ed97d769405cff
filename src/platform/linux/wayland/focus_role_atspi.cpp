#include "platform/linux/wayland/focus_role_atspi.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// State bits (the first word of GetState's two): the window with the keyboard focus is "active", the object inside
// it that takes the keys is "focused"; hidden parts of a window are not "showing" and cannot hold the focus.
constexpr std::uint32_t kStateActive = 1u << 1;
constexpr std::uint32_t kStateFocused = 1u << 12;
constexpr std::uint32_t kStateShowing = 1u << 25;
constexpr std::chrono::milliseconds kRetryPause{50};
// A window with more parts than this (a large web page) is given up on rather than walked at length.
constexpr int kMaxObjectsWalked = 2000;

struct ObjectRef {
    std::string bus_name;
    std::string path;
};

template <typename T, void (*Free)(T*)>
struct Owned {
    T* ptr = nullptr;
    Owned() = default;
    explicit Owned(T* p) : ptr(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (ptr) Free(ptr);
    }
};

void unref_object(GDBusConnection* c) { g_object_unref(c); }
using OwnedConnection = Owned<GDBusConnection, unref_object>;
using OwnedVariant = Owned<GVariant, g_variant_unref>;

class Walk {
public:
    Walk(GDBusConnection* bus, Clock::time_point deadline) : bus_(bus), deadline_(deadline) {}

    std::optional<bool> focused_is_terminal() {
        std::optional<ObjectRef> window = active_window();
        if (!window) return std::nullopt;
        std::optional<ObjectRef> focused = focused_within(*window);
        if (!focused) return std::nullopt;
        std::optional<std::uint32_t> role = this->role(*focused);
        if (!role) return std::nullopt;
        return *role == kAtspiRoleTerminal;
    }

private:
    // A method call of the Accessible interface with no arguments; null on any failure or when time is up.
    GVariant* call(const ObjectRef& object, const char* method, const char* reply_type) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return nullptr;
        return g_dbus_connection_call_sync(bus_, object.bus_name.c_str(), object.path.c_str(), kAccessible, method,
                                           nullptr, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                           static_cast<int>(left), nullptr, nullptr);
    }

    std::vector<ObjectRef> children(const ObjectRef& object) {
        std::vector<ObjectRef> found;
        OwnedVariant reply(call(object, "GetChildren", "(a(so))"));
        if (!reply.ptr) return found;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.ptr, "(a(so))", &iter);
        const char* name = nullptr;
        const char* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) found.push_back({name, path});
        g_variant_iter_free(iter);
        return found;
    }

    std::optional<std::uint32_t> states(const ObjectRef& object) {
        OwnedVariant reply(call(object, "GetState", "(au)"));
        if (!reply.ptr) return std::nullopt;
        OwnedVariant words(g_variant_get_child_value(reply.ptr, 0));
        if (g_variant_n_children(words.ptr) == 0) return std::nullopt;
        OwnedVariant first(g_variant_get_child_value(words.ptr, 0));
        return g_variant_get_uint32(first.ptr);
    }

    std::optional<std::uint32_t> role(const ObjectRef& object) {
        OwnedVariant reply(call(object, "GetRole", "(u)"));
        if (!reply.ptr) return std::nullopt;
        std::uint32_t value = 0;
        g_variant_get(reply.ptr, "(u)", &value);
        return value;
    }

    // The registry's root lists one object per application; an application's children are its windows.
    std::optional<ObjectRef> active_window() {
        for (const ObjectRef& application : children({kRegistry, kRootPath})) {
            for (const ObjectRef& window : children(application)) {
                if (auto bits = states(window); bits && (*bits & kStateActive)) return window;
            }
        }
        return std::nullopt;
    }

    // Depth first through the showing parts of the window, to the one that holds the focus.
    std::optional<ObjectRef> focused_within(const ObjectRef& window) {
        std::vector<ObjectRef> pending = {window};
        int walked = 0;
        while (!pending.empty() && walked++ < kMaxObjectsWalked && Clock::now() < deadline_) {
            ObjectRef object = std::move(pending.back());
            pending.pop_back();
            const std::optional<std::uint32_t> bits = states(object);
            if (!bits) continue;
            if (*bits & kStateFocused) return object;
            if (!(*bits & kStateShowing)) continue;
            std::vector<ObjectRef> below = children(object);
            pending.insert(pending.end(), std::make_move_iterator(below.rbegin()),
                           std::make_move_iterator(below.rend()));
        }
        return std::nullopt;
    }

    GDBusConnection* bus_;
    Clock::time_point deadline_;
};

// A private connection (the shared session connection would end the process if the bus closed), and only to a bus
// that exists: without an address GIO would try to launch one.
GDBusConnection* connect_to(const std::string& address) {
    if (address.empty()) return nullptr;
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

std::string session_bus_address() {
    if (const char* given = g_getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && *given != '\0') return given;
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string socket = std::string(runtime) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return "unix:path=" + socket;
    }
    return {};
}

// The accessibility bus is a bus of its own; the session bus's org.a11y.Bus names it (AT_SPI_BUS_ADDRESS overrides,
// as for every AT-SPI client).
std::string accessibility_bus_address(Clock::time_point deadline) {
    if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') return given;
    OwnedConnection session(connect_to(session_bus_address()));
    if (!session.ptr) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    OwnedVariant reply(g_dbus_connection_call_sync(session.ptr, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                   "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left), nullptr,
                                                   nullptr));
    if (!reply.ptr) return {};
    const char* address = nullptr;
    g_variant_get(reply.ptr, "(&s)", &address);
    return address != nullptr ? address : "";
}

}  // namespace

std::optional<bool> atspi_focus_is_terminal(std::chrono::milliseconds budget) {
    const Clock::time_point deadline = Clock::now() + budget;
    OwnedConnection bus(connect_to(accessibility_bus_address(deadline)));
    if (!bus.ptr) return std::nullopt;
    // The focus can be between windows for a moment: sway hands it out anew when a keyboard device joins the seat,
    // as the virtual keyboard of a paste does, and the application updates its states in its own time. A window
    // without a focused part is therefore asked again until the time is up.
    while (true) {
        if (auto answer = Walk(bus.ptr, deadline).focused_is_terminal()) return answer;
        if (Clock::now() + kRetryPause >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace tarnwick::platform::wayland
