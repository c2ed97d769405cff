#include "engine/dispatcher.h"

#include "engine/claude.h"
#include "engine/endpoints.h"
#include "engine/gemini.h"
#include "engine/openai.h"
#include "runtime/text.h"

namespace tarnwick::engine {

using runtime::Result;

runtime::Task<Result<Transcript>> Dispatcher::process(const Audio& audio) const {
    const Clip clip{.wav = audio, .ogg_opus = std::nullopt, .to_flac = nullptr};
    co_return co_await process(clip);
}

runtime::Task<Result<Transcript>> Dispatcher::process(const Clip& clip, RequestFailure* failure) const {
    const std::string& mode = config_.mode;
    if (mode == "gemini") {
        const auto engine =
            GeminiAudioEngine::create(config_.gemini_api_key, config_.system_prompt, config_.gemini_model,
                                      config_.vocabulary);
        co_return co_await engine.transcribe_and_format_audio(clip, failure);
    }
    if (mode == "openai") {
        const OpenAIEngine engine(config_.openai_api_key, config_.system_prompt, config_.vocabulary);
        co_return co_await engine.transcribe_and_format_audio(clip, failure);
    }
    if (mode == "claude") co_return co_await process_claude(clip, failure);
    if (mode == "offline") {
        co_return co_await offline_(clip.wav, config_.system_prompt, config_.offline_model, config_.offline_language,
                                    config_.vocabulary);
    }
    co_return runtime::fail("Unknown mode '" + mode + "'. Supported: gemini, offline, claude, openai");
}

runtime::Task<Result<Transcript>> Dispatcher::process_claude(const Clip& clip, RequestFailure* failure) const {
    const auto start = std::chrono::steady_clock::now();
    Result<Transcript> raw;
    if (!runtime::is_blank(config_.gemini_api_key)) {
        const auto engine =
            GeminiAudioEngine::create(config_.gemini_api_key, VERBATIM_INSTRUCTION, config_.gemini_model,
                                      config_.vocabulary);
        raw = co_await engine.transcribe_and_format_audio(clip, failure);
    } else {
        raw = co_await offline_(clip.wav, "", config_.offline_model, config_.offline_language, config_.vocabulary);
    }
    if (!raw) co_return runtime::fail(raw.error());
    co_await stop_if_aborted();

    const ClaudeFormatter formatter(config_.claude_api_key, config_.system_prompt, config_.vocabulary);
    auto formatted = co_await formatter.format_text(std::move(raw->first), failure);
    if (!formatted) co_return runtime::fail(formatted.error());
    co_return Transcript{std::move(*formatted), elapsed_ms(start)};
}

void warm_up_connection(const config::AppConfig& config) {
    const std::string& mode = config.mode;
    // Claude mode transcribes through Gemini when it has a key, and the clip then goes there first.
    if ((mode == "gemini" || mode == "claude") && !runtime::is_blank(config.gemini_api_key)) {
        gemini::get_http_client()->warm_up(gemini_base_url());
    } else if (mode == "openai" && !runtime::is_blank(config.openai_api_key)) {
        openai::get_http_client()->warm_up(openai_base_url());
    }
}

}  // namespace tarnwick::engine
