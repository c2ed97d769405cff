#include "server/routes.h"

#include "runtime/json_util.h"

namespace tarnwick::server {

namespace {
std::string route_key(std::string_view method, std::string_view path) {
    std::string key;
    key.reserve(method.size() + 1 + path.size());
    key.append(method).append(1, ' ').append(path);
    return key;
}
}  // namespace

void Router::add(std::string method, std::string path, SyncHandler handler) {
    exact_.insert_or_assign(route_key(method, path), Handler(std::move(handler)));
}

void Router::add_async(std::string method, std::string path, AsyncHandler handler) {
    exact_.insert_or_assign(route_key(method, path), Handler(std::move(handler)));
}

void Router::add_prefix(std::string method, std::string prefix, SyncHandler handler) {
    prefixes_.emplace_back(std::pair{std::move(method), std::move(prefix)}, Handler(std::move(handler)));
}

void Router::add_prefix_async(std::string method, std::string prefix, AsyncHandler handler) {
    prefixes_.emplace_back(std::pair{std::move(method), std::move(prefix)}, Handler(std::move(handler)));
}

const Handler* Router::find(std::string_view method, std::string_view path) const {
    if (auto it = exact_.find(route_key(method, path)); it != exact_.end()) return &it->second;
    for (const auto& [key, handler] : prefixes_) {
        if (key.first == method && path.starts_with(key.second)) return &handler;
    }
    return nullptr;
}

runtime::Result<nlohmann::json> parse_json_body(std::string_view body) {
    auto parsed = runtime::parse_json_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return runtime::fail("request body is not a JSON object");
    return parsed;
}

Router build_router() {
    Router router;
    register_static_routes(router);
    register_data_routes(router);
    register_app_routes(router);
    register_audio_routes(router);
    register_engine_routes(router);
    register_setup_routes(router);
    register_update_routes(router);
    register_hotkey_routes(router);
    register_recording_routes(router);
    return router;
}

}  // namespace tarnwick::server
