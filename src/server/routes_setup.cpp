// Routes of the offline model setup: start an installation (of the configured tier or a named one) and poll the
// status record; registered by build_router() (see server/routes.h for the pattern).
#include "server/responses.h"
#include "server/routes.h"
#include "setup/setup_status.h"

#include <nlohmann/json.hpp>

namespace tarnwick::server {

void register_setup_routes(Router& router) {
    router.add("POST", "/api/setup/start", [](const Request&, const ServerContext& ctx) -> Reply {
        return json_ok(nlohmann::json{{"started", setup::start_background_download(ctx.executor)}});
    });
    router.add("POST", "/api/setup/start_tier", [](const Request& req, const ServerContext& ctx) -> Reply {
        auto body = parse_json_body(req.body);
        if (!body) return bad_request();
        auto tier = body->find("tier");
        if (tier == body->end() || !tier->is_string()) return bad_request();
        const std::string name = tier->get<std::string>();
        const bool started = setup::start_background_download_for_tier(ctx.executor, name);
        return json_ok(nlohmann::json{{"started", started}, {"tier", name}});
    });
    // The readiness check runs interpreter processes (the search and the library probe): done on the blocking pool.
    router.add_async("GET", "/api/setup/status", [](const Request&, const ServerContext&) -> runtime::Task<Reply> {
        auto status = co_await runtime::run_blocking([] { return setup::get_setup_status(); });
        co_return Reply(json_ok(setup::to_json(status)));
    });
    router.add_prefix_async("GET", "/api/setup/status_tier",
                            [](const Request& req, const ServerContext&) -> runtime::Task<Reply> {
        const std::string tier = req.path.find("small") != std::string::npos ? "small" : "base";
        // A named object: g++ 12 miscompiles capturing lambdas built inside a co_await expression.
        auto work = [tier] { return setup::get_setup_status_for_tier(tier); };
        auto status = co_await runtime::run_blocking(std::move(work));
        co_return Reply(json_ok(setup::to_json(status)));
    });
}

}  // namespace tarnwick::server
