// Test program: a minimal system-tray host on the session bus. It owns the StatusNotifierWatcher name, as a desktop's
// panel does, and accepts item registrations; what happens is printed on standard output, one line each:
//   ready                          the watcher name is owned
//   item <bus name> <object path>  an application registered its tray icon (the path the item is exported at)
// The test then talks to the registered item itself (properties, menu layout, clicks) with the gdbus tool.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string REGISTERED;  // "<bus name><object path>", the form watchers list items in
GDBusNodeInfo* INTERFACE_INFO = nullptr;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_method(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // Items register either their object path (the sender is then the bus name) or a bus name of their own.
        const bool is_path = service[0] == '/';
        const std::string bus_name = is_path ? sender : service;
        const std::string path = is_path ? service : "/StatusNotifierItem";
        REGISTERED = bus_name + path;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", REGISTERED.c_str()),
                                      nullptr);
        say("item " + bus_name + " " + path);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                      gpointer) {
    const std::string property(name);
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!REGISTERED.empty()) g_variant_builder_add(&items, "s", REGISTERED.c_str());
    return g_variant_builder_end(&items);
}

const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {}};

void on_bus(GDBusConnection* connection, const char*, gpointer) {
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", INTERFACE_INFO->interfaces[0], &kVTable,
                                      nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
    INTERFACE_INFO = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (INTERFACE_INFO == nullptr) return 1;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
        +[](GDBusConnection*, const char*, gpointer) { say("ready"); },
        +[](GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); },
        loop, nullptr);
    g_main_loop_run(loop);
    say("lost");
    return 1;
}
