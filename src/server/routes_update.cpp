// Routes of the updater: the check, the download, its status and the installation. The page polls the status
// while the download runs on the core-engine runtime and the installation on its own thread.
#include "server/responses.h"
#include "server/routes.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/update_status.h"
#include "updater/version.h"

namespace tarnwick::server {

namespace {

struct DownloadReq {
    std::string download_url;
    std::string sha256;
    std::string version;
};

std::optional<DownloadReq> parse_download_req(std::string_view body) {
    auto parsed = parse_json_body(body);
    if (!parsed) return std::nullopt;
    DownloadReq req;
    for (auto [key, field] : {std::pair{"download_url", &req.download_url}, std::pair{"sha256", &req.sha256},
                              std::pair{"version", &req.version}}) {
        const auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return req;
}

}  // namespace

void register_update_routes(Router& router) {
    router.add_async("GET", "/api/update/check", [](const Request&, const ServerContext&) -> runtime::Task<Reply> {
        auto checked = co_await updater::check_for_updates();
        if (!checked) {
            // The page shows a failed check as "up to date"; the message travels along for anyone who looks.
            co_return json_ok(nlohmann::json{{"current_version", std::string(updater::CURRENT_VERSION)},
                                             {"error", checked.error().message()},
                                             {"update_available", false}});
        }
        co_return json_ok_body(updater::to_json(*checked));
    });

    router.add("POST", "/api/update/download", [](const Request& request, const ServerContext& ctx) -> Reply {
        const auto req = parse_download_req(request.body);
        if (!req) return bad_request();
        auto started = updater::start_download(ctx.executor, req->download_url, req->sha256, req->version);
        if (!started) return json_error(started.error().message());
        return json_status("started");
    });

    router.add("GET", "/api/update/status", [](const Request&, const ServerContext&) -> Reply {
        return json_ok_body(updater::to_json(updater::get_status()));
    });

    router.add("POST", "/api/update/install", [](const Request&, const ServerContext& ctx) -> Reply {
        // The listening socket is closed just before the installed version starts, so that it can take the port.
        auto installing = updater::install_and_restart(ctx.close_listener);
        if (!installing) return json_error(installing.error().message());
        return json_status("installing");
    });
}

}  // namespace tarnwick::server
