// The hold-key command route: POST /api/hotkey {"action": "press" | "release" | "toggle" | "cancel"}, what
// `tarnwick --hotkey ...` sends so that a compositor's key binding can drive dictation where no key source sees the
// keyboard. It is an ordinary API route: the server's Host and Origin checks keep other web sites away from it.
#include "hotkey/virtual_keys.h"
#include "runtime/logging.h"
#include "server/responses.h"
#include "server/routes.h"

namespace tarnwick::server {

namespace {

Reply hotkey_command(const Request& request, const ServerContext&) {
    auto body = parse_json_body(request.body);
    if (!body) return bad_request();
    const auto action = body->find("action");
    if (action == body->end() || !action->is_string()) return bad_request();
    const auto command = hotkey::parse_hotkey_command(action->get<std::string>());
    if (!command) return bad_request();
    auto keys = hotkey::virtual_keys();
    if (!keys) return json_error("the hotkey listener is not running");
    runtime::logger("tarnwick_engine::hotkey")->info("Hotkey command: {}", hotkey::hotkey_command_name(*command));
    keys->run(*command);
    return json_status("ok");
}

}  // namespace

void register_hotkey_routes(Router& router) { router.add("POST", "/api/hotkey", hotkey_command); }

}  // namespace tarnwick::server
