// The embedded pages, images and web manifest, and the event stream. Asset bytes live in the binary for the whole
// process, so image replies point at them instead of copying.
#include "assets/embedded_assets.h"
#include "server/responses.h"
#include "server/routes.h"

#include <array>

namespace tarnwick::server {

namespace {

std::string_view asset(std::string_view name) {
    const auto* found = assets::find_asset(name);
    return found ? found->bytes() : std::string_view();
}

struct ImageRoute {
    const char* path;
    const char* asset;
    const char* content_type;
};

constexpr std::array kImages{
    ImageRoute{"/favicon.ico", "images/logo.ico", "image/x-icon"},
    ImageRoute{"/assets/logo.ico", "images/logo.ico", "image/x-icon"},
    ImageRoute{"/assets/app_icon.ico", "images/logo.ico", "image/x-icon"},
    ImageRoute{"/assets/logo.jpg", "images/logo.jpg", "image/jpeg"},
    ImageRoute{"/assets/logo_transparent.png", "images/logo_512.png", "image/png"},
    ImageRoute{"/assets/logo_512.png", "images/logo_512.png", "image/png"},
    ImageRoute{"/assets/logo_192.png", "images/logo_192.png", "image/png"},
};

}  // namespace

void register_static_routes(Router& router) {
    router.add("GET", "/", [](const Request&, const ServerContext&) -> Reply { return html(asset("settings.html")); });
    router.add("GET", "/hud", [](const Request&, const ServerContext&) -> Reply { return html(asset("hud.html")); });
    router.add("GET", "/manifest.json",
               [](const Request&, const ServerContext&) -> Reply { return json_plain(asset("manifest.json")); });
    for (const auto& image : kImages) {
        router.add("GET", image.path, [image](const Request&, const ServerContext&) {
            Reply reply;
            reply.tail = asset(image.asset);
            reply.bytes = image_head(image.content_type, reply.tail.size());
            return reply;
        });
    }
    router.add("GET", "/api/events", [](const Request&, const ServerContext&) {
        Reply reply(event_stream_head());
        reply.event_stream = true;
        return reply;
    });
}

}  // namespace tarnwick::server
