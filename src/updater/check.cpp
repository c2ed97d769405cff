#include "updater/check.h"

#include "runtime/logging.h"
#include "updater/http_get.h"
#include "updater/locations.h"

namespace tarnwick::updater {

namespace {

runtime::Result<CheckUpdateResponse> fetch_and_compare(const std::string& url) {
    std::string body;
    std::optional<std::string> status_failure;
    GetHandlers handlers;
    handlers.on_response = [&](long status, std::int64_t) {
        if (status >= 200 && status < 300) return true;
        status_failure = "Update server returned HTTP status: " + status_text(status);
        return false;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto fetched = http_get(url, std::chrono::seconds(8), handlers);
    if (status_failure) return runtime::fail(*status_failure);
    if (!fetched) return runtime::fail(fetched.error().message);
    auto manifest = parse_update_manifest(body);
    if (!manifest) return runtime::fail(manifest.error());
    return make_check_response(*manifest);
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
