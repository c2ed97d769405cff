#include "engine/connection_test.h"

#include "engine/endpoints.h"
#include "engine/engine_common.h"
#include "engine/gemini.h"
#include "net/http_client.h"
#include "runtime/json_util.h"
#include "runtime/text.h"

namespace tarnwick::engine {

runtime::Result<TestRequest> parse_test_request(const std::string& body) {
    auto parsed = runtime::parse_json_strict(body);
    if (!parsed) return runtime::fail(parsed.error());
    const nlohmann::json& object = *parsed;
    if (!object.is_object()) return runtime::fail("expected an object");
    auto string_field = [&](const char* name) -> const std::string* {
        auto it = object.find(name);
        if (it == object.end() || !it->is_string()) return nullptr;
        return &it->get_ref<const std::string&>();
    };
    const std::string* provider = string_field("provider");
    const std::string* key = string_field("key");
    if (provider == nullptr || key == nullptr) return runtime::fail("provider and key must be strings");
    TestRequest request{*provider, *key, std::nullopt};
    if (auto it = object.find("model"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return runtime::fail("model must be a string");
        request.model = it->get<std::string>();
    }
    return request;
}

runtime::Task<ConnectionTestResult> test_connection(TestRequest request) {
    const std::string key = runtime::trim_unicode(request.key);
    const auto client = net::HttpClient::create_or_default({.request_timeout = std::chrono::seconds(12)});
    const auto start = std::chrono::steady_clock::now();

    net::Request outgoing;
    if (request.provider == "gemini") {
        const std::string model = request.model.value_or(GEMINI_DEFAULT_MODEL);
        // The key goes in a header, never into the URL.
        outgoing = net::Request::post_json(gemini_base_url() + "/v1beta/models/" + model + ":generateContent",
                                            R"({"contents":[{"parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":2}})");
        outgoing.with_header("x-goog-api-key", key, /*sensitive=*/true);
    } else if (request.provider == "openai") {
        outgoing = net::Request::get(openai_base_url() + "/v1/models");
        outgoing.with_header("Authorization", "Bearer " + key, /*sensitive=*/true);
    } else if (request.provider == "claude") {
        outgoing = net::Request::post_json(
            anthropic_base_url() + "/v1/messages",
            R"({"max_tokens":2,"messages":[{"content":"ping","role":"user"}],"model":"claude-3-5-haiku-20241022"})");
        outgoing.with_header("x-api-key", key, /*sensitive=*/true);
        outgoing.with_header("anthropic-version", "2023-06-01");
    } else {
        co_return ConnectionTestResult{"Unknown provider", elapsed_ms(start), false};
    }

    auto reply = co_await client->send(std::move(outgoing));
    ConnectionTestResult result;
    if (!reply) {
        result.error = redact_key(reply.error().message(), key);
    } else if (reply->status >= 200 && reply->status <= 299) {
        result.success = true;
    } else {
        result.error = "HTTP " + net::status_text(reply->status) + ": " + redact_key(body_text(*reply), key);
    }
    result.latency_ms = elapsed_ms(start);
    co_return result;
}

std::string to_json_text(const ConnectionTestResult& result) {
    nlohmann::json out;
    out["error"] = result.error ? nlohmann::json(*result.error) : nlohmann::json(nullptr);
    out["latency_ms"] = result.latency_ms;
    out["success"] = result.success;
    return dump_compact(out);
}

}  // namespace tarnwick::engine
