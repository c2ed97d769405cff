// Routes that reach the native shell and the process: permission queries and settings links, showing and hiding the
// main window, quitting and restarting.
#include "platform/key_source.h"
#include "platform/native_shell.h"
#include "server/app_control.h"
#include "server/responses.h"
#include "server/routes.h"
#include "server/settings_writer.h"

namespace tarnwick::server {

namespace {

Reply permissions(const Request&, const ServerContext&) {
    bool accessibility = false;
    bool microphone = false;
    platform::check_permissions(&accessibility, &microphone);
    nlohmann::json reply{{"accessibility", accessibility}, {"microphone", microphone}, {"os", platform::os_name()}};
    // Where the session decides how keys are read (Linux), which source reads them and what to do when it is blind.
    const platform::KeyInputSupport keys = platform::key_input_support();
    if (!keys.source.empty()) {
        reply["key_source"] = keys.source;
        reply["key_source_advice"] = keys.advice;
    }
    // Where Fn is also the Globe key and pressing it alone does something of its own, the Fn preset sets that off
    // at every dictation: the page tells how to turn it off.
    if (std::string globe = platform::globe_key_action(); !globe.empty()) reply["globe_key"] = std::move(globe);
    // The desktop's own triggers for Tarnwick's shortcuts, shown beside the hold key in the page.
    if (!keys.shortcuts.empty()) {
        nlohmann::json shortcuts = nlohmann::json::array();
        for (const auto& shortcut : keys.shortcuts) {
            shortcuts.push_back(
                {{"id", shortcut.id}, {"description", shortcut.description}, {"trigger", shortcut.trigger}});
        }
        reply["key_source_shortcuts"] = std::move(shortcuts);
    }
    // How a dictation's text is placed in this session, and what the user may have to allow for it.
    const platform::PasteRouteStatus paste = platform::paste_route_status();
    reply["paste"] = {{"session", paste.session},
                      {"clipboard", paste.clipboard},
                      {"keys", paste.keys},
                      {"to_allow", paste.to_allow}};
    return json_ok(reply);
}

Reply dismiss_permissions(const Request&, const ServerContext& ctx) {
    // A file that cannot be written is ignored here: the banner stays dismissed for this run.
    (void)edit_settings(ctx.config, ctx.events, [](config::AppConfig& config) { config.permissions_dismissed = true; });
    return json_status("ok");
}

Reply restart(const Request&, const ServerContext& ctx) {
    Reply reply = json_status("restarting");
    reply.after_write = [close_listener = ctx.close_listener] { start_restart_thread(close_listener); };
    return reply;
}

Reply quit(const Request&, const ServerContext&) {
    Reply reply = json_status("quitting");
    reply.after_write = [] { start_quit_thread(); };
    return reply;
}

Reply hide(const Request&, const ServerContext&) {
    platform::hide_main_window();
    return json_status("hidden");
}

Reply open(const Request&, const ServerContext&) {
    platform::show_main_window();
    return json_status("opened");
}

}  // namespace

void register_app_routes(Router& router) {
    router.add("GET", "/api/permissions", permissions);
    router.add("POST", "/api/permissions/accessibility", [](const Request&, const ServerContext&) -> Reply {
        platform::open_accessibility_settings();
        return json_status("ok");
    });
    router.add("POST", "/api/permissions/microphone", [](const Request&, const ServerContext&) -> Reply {
        platform::request_microphone_permission();
        platform::open_microphone_settings();
        return json_status("ok");
    });
    router.add("POST", "/api/permissions/dismiss", dismiss_permissions);
    for (const char* path : {"/api/restart", "/api/app/restart"}) router.add("POST", path, restart);
    for (const char* path : {"/api/quit", "/api/app/quit"}) router.add("POST", path, quit);
    for (const char* path : {"/api/hide", "/api/app/hide"}) router.add("POST", path, hide);
    for (const char* path : {"/api/open", "/api/app/open"}) router.add("POST", path, open);
    for (const char* path : {"/api/window/closed", "/api/app/closed"}) {
        router.add("POST", path,
                   [](const Request&, const ServerContext&) -> Reply { return json_status("acknowledged"); });
    }
}

}  // namespace tarnwick::server
