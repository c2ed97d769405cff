#include "engine/claude.h"

#include "engine/endpoints.h"
#include "runtime/text.h"

namespace tarnwick::engine {
namespace {

using runtime::Error;
using runtime::Result;

constexpr std::string_view kInstruction =
    "Clean up and format this voice transcription:\n\nStrict Rules:\n- Output ONLY the final text without quotes, "
    "conversational prefixes, or explanations.\n\nTranscription:\n";

}  // namespace

namespace claude {
std::shared_ptr<net::HttpClient> get_http_client() {
    static const std::shared_ptr<net::HttpClient> client = net::HttpClient::create_or_default(
        {.request_timeout = std::chrono::seconds(25),
         .pool_idle_timeout = std::chrono::seconds(90),
         .tcp_keepalive = std::chrono::seconds(60)});
    return client;
}
}  // namespace claude

std::string ClaudeFormatter::request_body(const std::string& text) const {
    nlohmann::json body;  // keys come out ascending
    body["model"] = "claude-3-5-haiku-20241022";
    body["max_tokens"] = 2048;
    body["system"] = system_prompt + vocabulary_instruction(vocabulary);
    body["messages"] = nlohmann::json::array({{{"role", "user"}, {"content", std::string(kInstruction) + text}}});
    return dump_compact(body);
}

runtime::Task<Result<std::string>> ClaudeFormatter::format_text(std::string text, RequestFailure* failure) const {
    RequestFailure ignored;
    RequestFailure& why = failure != nullptr ? *failure : ignored;
    why = RequestFailure::of("Claude");
    if (runtime::is_blank(api_key)) {
        why.kind = RequestFailure::Kind::EmptyKey;
        co_return runtime::fail("Claude API key is empty. Please set it in Tarnwick Settings.");
    }
    const std::string key = runtime::trim_unicode(api_key);
    net::Request request = net::Request::post_json(anthropic_base_url() + "/v1/messages", request_body(text));
    request.with_header("x-api-key", key, /*sensitive=*/true);
    request.with_header("anthropic-version", "2023-06-01");
    auto reply = co_await claude::get_http_client()->send(std::move(request));
    if (!reply) {
        why = transport_failure("Claude", reply.error());
        co_return runtime::fail(Error("Failed to connect to Claude API", Error(redact_key(reply.error().message(), key))));
    }
    if (reply->status < 200 || reply->status > 299) {
        const std::string body = redact_key(body_text(*reply), key);
        why = status_failure("Claude", *reply, body);
        co_return runtime::fail("Claude API error: " + body);
    }
    if (reply->body_error) {
        why = transport_failure("Claude", *reply->body_error);
        co_return runtime::fail(*reply->body_error);
    }
    auto parsed = parse_reply_json(reply->body);
    if (!parsed) co_return runtime::fail(parsed.error());
    const nlohmann::json* content = json_path(*parsed, {"content", std::size_t{0}, "text"});
    if (content == nullptr || !content->is_string()) co_return runtime::fail("Invalid Claude response structure");
    co_return runtime::trim_unicode(content->get_ref<const std::string&>());
}

}  // namespace tarnwick::engine
