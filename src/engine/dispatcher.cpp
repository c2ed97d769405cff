#include "engine/dispatcher.h"

#include "engine/claude.h"
#include "engine/gemini.h"
#include "engine/openai.h"
#include "runtime/text.h"

namespace tarnwick::engine {

using runtime::Result;

runtime::Task<Result<Transcript>> Dispatcher::process(const Audio& audio) const {
    const std::string& mode = config_.mode;
    if (mode == "gemini") {
        const auto engine =
            GeminiAudioEngine::create(config_.gemini_api_key, config_.system_prompt, config_.gemini_model);
        co_return co_await engine.transcribe_and_format_audio(audio);
    }
    if (mode == "openai") {
        const OpenAIEngine engine(config_.openai_api_key, config_.system_prompt);
        co_return co_await engine.transcribe_and_format_audio(audio);
    }
    if (mode == "claude") co_return co_await process_claude(audio);
    if (mode == "offline") {
        co_return co_await offline_(audio, config_.system_prompt, config_.offline_model, config_.offline_language);
    }
    co_return runtime::fail("Unknown mode '" + mode + "'. Supported: gemini, offline, claude, openai");
}

runtime::Task<Result<Transcript>> Dispatcher::process_claude(const Audio& audio) const {
    const auto start = std::chrono::steady_clock::now();
    Result<Transcript> raw;
    if (!runtime::is_blank(config_.gemini_api_key)) {
        const auto engine =
            GeminiAudioEngine::create(config_.gemini_api_key, VERBATIM_INSTRUCTION, config_.gemini_model);
        raw = co_await engine.transcribe_and_format_audio(audio);
    } else {
        raw = co_await offline_(audio, "", config_.offline_model, config_.offline_language);
    }
    if (!raw) co_return runtime::fail(raw.error());
    co_await stop_if_aborted();

    const ClaudeFormatter formatter(config_.claude_api_key, config_.system_prompt);
    auto formatted = co_await formatter.format_text(std::move(raw->first));
    if (!formatted) co_return runtime::fail(formatted.error());
    co_return Transcript{std::move(*formatted), elapsed_ms(start)};
}

}  // namespace tarnwick::engine
