#include "engine/openai.h"

#include "engine/endpoints.h"
#include "runtime/logging.h"
#include "runtime/text.h"

namespace tarnwick::engine {
namespace {

using runtime::Error;
using runtime::Result;

constexpr std::string_view kChatRules =
    "\n\nStrict Rules:\n- Output ONLY the final cleaned text without quotes or conversational prefix.";

auto& log() {
    static auto logger = runtime::logger("tarnwick_engine::engine::openai");
    return *logger;
}

}  // namespace

namespace openai {
std::shared_ptr<net::HttpClient> get_http_client() {
    static const std::shared_ptr<net::HttpClient> client = net::HttpClient::create_or_default(
        {.request_timeout = std::chrono::seconds(30),
         .pool_idle_timeout = std::chrono::seconds(90),
         .tcp_keepalive = std::chrono::seconds(60)});
    return client;
}
}  // namespace openai

std::string OpenAIEngine::chat_body(const std::string& text) const {
    nlohmann::json body;  // std::map underneath: keys come out ascending
    body["model"] = "gpt-4o-mini";
    body["messages"] = nlohmann::json::array({
        {{"role", "system"}, {"content", system_prompt + vocabulary_instruction(vocabulary) + std::string(kChatRules)}},
        {{"role", "user"}, {"content", text}},
    });
    body["temperature"] = 0.2;
    return dump_compact(body);
}

std::vector<net::FormPart> OpenAIEngine::transcription_form(const Audio& bytes, AudioFormat format) const {
    // The API tells the format by the file name's extension.
    std::vector<net::FormPart> form = {
        {"model", "whisper-1", "", ""},
        {"temperature", "0.2", "", ""},
        {"file", std::string(bytes.begin(), bytes.end()), std::string(file_name(format)), std::string(mime_type(format))}};
    // The transcription prompt is plain text the model continues from: the spellings alone, comma separated, steer
    // it best. Each part is its own MIME part, so nothing in the words can reach the other fields.
    if (!vocabulary.empty()) {
        std::string prompt;
        for (const std::string& entry : vocabulary) {
            if (!prompt.empty()) prompt += ", ";
            prompt += entry;
        }
        form.push_back({"prompt", std::move(prompt), "", ""});
    }
    return form;
}

runtime::Task<Result<std::string>> OpenAIEngine::format_text_internal(std::string text) const {
    const std::string key = runtime::trim_unicode(api_key);
    net::Request request = net::Request::post_json(openai_base_url() + "/v1/chat/completions", chat_body(text));
    request.with_header("Authorization", "Bearer " + key, /*sensitive=*/true);
    auto reply = co_await openai::get_http_client()->send(std::move(request));
    if (!reply) co_return runtime::fail(redact_key(reply.error().message(), key));
    if (reply->status < 200 || reply->status > 299) {
        co_return runtime::fail("OpenAI Chat error: " + redact_key(body_text(*reply), key));
    }
    if (reply->body_error) co_return runtime::fail(*reply->body_error);
    auto parsed = parse_reply_json(reply->body);
    if (!parsed) co_return runtime::fail(parsed.error());
    const nlohmann::json* content = json_path(*parsed, {"choices", std::size_t{0}, "message", "content"});
    if (content == nullptr || !content->is_string()) co_return runtime::fail("Invalid OpenAI response structure");
    co_return runtime::trim_unicode(content->get_ref<const std::string&>());
}

runtime::Task<Result<Transcript>> OpenAIEngine::transcribe_and_format_audio(const Audio& audio) const {
    const Clip clip{.wav = audio, .ogg_opus = std::nullopt, .to_flac = nullptr};
    co_return co_await transcribe_and_format_audio(clip);
}

runtime::Task<Result<Transcript>> OpenAIEngine::transcribe_and_format_audio(const Clip& clip,
                                                                           RequestFailure* failure) const {
    RequestFailure ignored;
    RequestFailure& why = failure != nullptr ? *failure : ignored;
    why = RequestFailure::of("OpenAI");
    if (runtime::is_blank(api_key)) {
        why.kind = RequestFailure::Kind::EmptyKey;
        co_return runtime::fail("OpenAI API key is empty. Please set it in Tarnwick Settings.");
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string key = runtime::trim_unicode(api_key);

    ClipForms forms(clip, "OpenAI");
    std::optional<net::Response> answer;
    while (!answer) {
        const Audio& bytes = forms.bytes();
        net::Request request = net::Request::post_form(openai_base_url() + "/v1/audio/transcriptions",
                                                       transcription_form(bytes, forms.format()));
        request.with_header("Authorization", "Bearer " + key, /*sensitive=*/true);
        auto reply = co_await openai::get_http_client()->send(std::move(request));
        if (!reply) {
            why = transport_failure("OpenAI", reply.error());
            co_return runtime::fail(
                Error("Failed to connect to OpenAI Whisper API", Error(redact_key(reply.error().message(), key))));
        }
        if (reply->status < 200 || reply->status > 299) {
            const std::string text = redact_key(body_text(*reply), key);
            const AudioFormat refused = forms.format();
            if (!is_format_rejection(reply->status, text) || !forms.fall_back()) {
                why = status_failure("OpenAI", *reply, text);
                co_return runtime::fail("OpenAI Whisper API error: " + text);
            }
            log().warn("OpenAI refused the clip as {}, sending it again as {}", format_name(refused),
                       format_name(forms.format()));
            co_await stop_if_aborted();
            continue;
        }
        answer = std::move(*reply);
    }
    net::Response* reply = &*answer;
    if (reply->body_error) {
        why = transport_failure("OpenAI", *reply->body_error);
        co_return runtime::fail(Error("Failed to parse OpenAI Whisper response", *reply->body_error));
    }
    auto parsed = parse_reply_json(reply->body);
    if (!parsed) co_return runtime::fail(Error("Failed to parse OpenAI Whisper response", parsed.error()));
    const nlohmann::json* text = json_path(*parsed, {"text"});
    const std::string raw = (text != nullptr && text->is_string()) ? runtime::trim_unicode(text->get_ref<const std::string&>()) : std::string();
    if (raw.empty()) co_return runtime::fail("No speech detected in audio");
    forms.accepted();

    std::string result = raw;
    if (!runtime::is_blank(system_prompt)) {
        co_await stop_if_aborted();
        auto formatted = co_await format_text_internal(raw);
        if (formatted) {
            result = std::move(*formatted);
        } else {
            log().warn("OpenAI post-formatting failed ({}), using raw Whisper transcript", formatted.error().message());
        }
    }
    const std::uint64_t latency_ms = elapsed_ms(start);
    log().info("OpenAI transcription completed in {}ms", latency_ms);
    co_return Transcript{std::move(result), latency_ms};
}

}  // namespace tarnwick::engine
