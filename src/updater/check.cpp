#include "updater/check.h"

#include "net/http_client.h"
#include "platform/native_shell.h"
#include "runtime/logging.h"
#include "updater/locations.h"

namespace tarnwick::updater {

namespace {

runtime::Result<CheckUpdateResponse> fetch_and_compare(const std::string& url) {
    auto client = net::HttpClient::create({.request_timeout = std::chrono::seconds(8)});
    if (!client) return runtime::fail(client.error().message());
    auto reply = (*client)->send_blocking(net::Request::get(url));
    if (!reply) return runtime::fail(reply.error().message());
    if (reply->status < 200 || reply->status > 299) {
        return runtime::fail("Update server returned HTTP status: " + net::status_text(reply->status));
    }
    if (reply->body_error) return runtime::fail(reply->body_error->message());
    auto manifest = parse_update_manifest(reply->body);
    if (!manifest) return runtime::fail(manifest.error());
    return make_check_response(*manifest, platform::os_name());
}

}  // namespace

runtime::Task<runtime::Result<CheckUpdateResponse>> check_for_updates() {
    const std::string url = manifest_url();
    runtime::logger("tarnwick_engine::updater")->info("Checking for updates at: {}", url);
    // A named function object: g++ 12 destroys temporaries inside a co_await expression twice.
    auto fetch = [url] { return fetch_and_compare(url); };
    auto result = co_await runtime::run_blocking(std::move(fetch));
    co_return result;
}

}  // namespace tarnwick::updater
