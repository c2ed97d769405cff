#include "engine/gemini.h"

#include "engine/endpoints.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <array>
#include <utility>

namespace tarnwick::engine {
namespace {

using runtime::Error;
using runtime::Result;

constexpr std::array<const char*, 4> kFallbackModels = {"gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-flash",
                                                        "gemini-flash-latest"};

constexpr std::string_view kOutputRules =
    "\n\nStrict Output Rules:\n- Output ONLY the final transcribed and formatted text.\n- Do NOT wrap in quotes, do "
    "NOT add conversational prefixes like 'Here is your text:', and do NOT include markdown backticks unless the "
    "user explicitly dictated code.";

constexpr const char* kInvalidKey = "Invalid Gemini API key. Please check your key in Settings.";

auto& log() {
    static auto logger = runtime::logger("tarnwick_engine::engine::gemini");
    return *logger;
}

}  // namespace

namespace gemini {
std::shared_ptr<net::HttpClient> get_http_client() {
    static const std::shared_ptr<net::HttpClient> client = net::HttpClient::create_or_default(
        {.request_timeout = std::chrono::seconds(20),
         .pool_idle_timeout = std::chrono::seconds(90),
         .tcp_keepalive = std::chrono::seconds(60)});
    return client;
}
}  // namespace gemini

GeminiAudioEngine GeminiAudioEngine::create(std::string api_key, std::string system_prompt,
                                            std::optional<std::string> model, std::vector<std::string> vocabulary) {
    std::string chosen = (model && !runtime::is_blank(*model)) ? std::move(*model) : GEMINI_DEFAULT_MODEL;
    return GeminiAudioEngine(std::move(api_key), std::move(system_prompt), std::move(chosen), std::move(vocabulary));
}

std::vector<std::string> GeminiAudioEngine::candidate_models() const {
    std::vector<std::string> out{model_};
    for (const char* fallback : kFallbackModels) {
        if (model_ != fallback) out.emplace_back(fallback);
    }
    return out;
}

std::string GeminiAudioEngine::prompt_text() const {
    std::string out = system_prompt_;
    out += vocabulary_instruction(vocabulary_);
    out += kOutputRules;
    return out;
}

std::string GeminiAudioEngine::request_body(const Audio& audio, std::string_view mime_type) const {
    // Written by hand (keys ascending) so that the Base64 text is encoded straight into the body: it is by far the
    // largest part and needs no escaping.
    const std::string prompt_json = dump_compact(nlohmann::json(prompt_text()));
    static constexpr std::string_view kHead = R"({"contents":[{"parts":[{"text":)";
    static constexpr std::string_view kMiddle = R"(},{"inlineData":{"data":")";
    static constexpr std::string_view kMimeType = R"(","mimeType":")";
    static constexpr std::string_view kTail =
        R"("}}]}],"generationConfig":{"maxOutputTokens":2048,"temperature":0.2}})";
    std::string body;
    body.reserve(kHead.size() + prompt_json.size() + kMiddle.size() + 4 * ((audio.size() + 2) / 3) +
                 kMimeType.size() + mime_type.size() + kTail.size() + 1);
    body += kHead;
    body += prompt_json;
    body += kMiddle;
    append_base64(body, audio.data(), audio.size());
    body += kMimeType;
    body += mime_type;  // one of the fixed types of mime_type(AudioFormat): nothing to escape
    body += kTail;
    return body;
}

runtime::Task<Result<Transcript>> GeminiAudioEngine::transcribe_and_format_audio(const Audio& audio) const {
    const Clip clip{.wav = audio, .ogg_opus = std::nullopt, .to_flac = nullptr};
    co_return co_await transcribe_and_format_audio(clip);
}

runtime::Task<Result<Transcript>> GeminiAudioEngine::transcribe_and_format_audio(const Clip& clip,
                                                                                 RequestFailure* failure) const {
    RequestFailure ignored;
    RequestFailure& why = failure != nullptr ? *failure : ignored;
    why = RequestFailure::of("Gemini");
    if (runtime::is_blank(api_key_)) {
        why.kind = RequestFailure::Kind::EmptyKey;
        co_return runtime::fail("Gemini API key is empty. Please set it in Tarnwick Settings.");
    }
    const auto start = std::chrono::steady_clock::now();
    ClipForms forms(clip, "Gemini");
    std::string body = request_body(forms.bytes(), mime_type(forms.format()));
    const auto client = gemini::get_http_client();
    const std::string base = gemini_base_url();
    // The key travels in a header rather than the query string: URLs end up in logs, proxies and error texts.
    const std::string key = runtime::trim_unicode(api_key_);
    std::string last_error;

    bool first = true;
    for (const std::string& candidate : candidate_models()) {
        if (!std::exchange(first, false)) co_await stop_if_aborted();
        // A refused form is sent again to the same model in the next form; anything else moves to the next model.
        bool resend = true;
        while (std::exchange(resend, false)) {
            net::Request request =
                net::Request::post_json(base + "/v1beta/models/" + candidate + ":generateContent", body);
            request.with_header("x-goog-api-key", key, /*sensitive=*/true);
            auto reply = co_await client->send(std::move(request));
            if (!reply) {
                last_error = "Network error connecting to Gemini (" + redact_key(reply.error().message(), key) + ")";
                why = transport_failure("Gemini", reply.error());
                break;
            }
            const long status = reply->status;
            if (status < 200 || status > 299) {
                const std::string text = redact_key(body_text(*reply), key);
                last_error = "Gemini API error (" + candidate + " - " + net::status_text(status) + "): " + text;
                why = status_failure("Gemini", *reply, text);
                if (is_format_rejection(status, text)) {
                    const AudioFormat refused = forms.format();
                    if (forms.fall_back()) {
                        body = request_body(forms.bytes(), mime_type(forms.format()));
                        log().warn("Gemini refused the clip as {}, sending it again as {}", format_name(refused),
                                   format_name(forms.format()));
                        co_await stop_if_aborted();
                        resend = true;
                        continue;
                    }
                }
                if (status == 404 || status == 429) {
                    log().warn("Model '{}' failed with {}, trying next candidate...", candidate,
                               net::status_text(status));
                    break;
                }
                if (status == 401 || status == 403) co_return runtime::fail(kInvalidKey);
                if (text.find("API_KEY_INVALID") != std::string::npos) co_return runtime::fail(kInvalidKey);
                break;
            }
            if (reply->body_error) {
                why = transport_failure("Gemini", *reply->body_error);
                co_return runtime::fail(Error("Failed to parse Gemini response JSON", *reply->body_error));
            }
            auto parsed = parse_reply_json(reply->body);
            if (!parsed) {
                why = RequestFailure::of("Gemini");
                co_return runtime::fail(Error("Failed to parse Gemini response JSON", parsed.error()));
            }
            const nlohmann::json* text = json_path(*parsed, {"candidates", std::size_t{0}, "content", "parts",
                                                             std::size_t{0}, "text"});
            if (text == nullptr || !text->is_string()) break;
            forms.accepted();
            why = RequestFailure::of("Gemini");
            const std::uint64_t latency_ms = elapsed_ms(start);
            log().info("Gemini transcription succeeded with model '{}' in {}ms", candidate, latency_ms);
            co_return Transcript{runtime::trim_unicode(text->get_ref<const std::string&>()), latency_ms};
        }
    }
    co_return runtime::fail(last_error);
}

}  // namespace tarnwick::engine
