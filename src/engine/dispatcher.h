// The dispatcher: turns one clip into the final text through the pipeline that the configured mode names
// ("gemini", "openai", "claude" = transcription then Claude clean-up, "offline"). Built per clip from a copy of the
// configuration, so a settings change takes effect from the next clip on. Runs on the core-engine runtime.
#pragma once

#include "config/app_config.h"
#include "engine/engine_common.h"
#include "engine/offline.h"
#include "engine/request_failure.h"
#include "runtime/runtime.h"

#include <functional>
#include <string>

namespace tarnwick::engine {

// The offline transcription the dispatcher calls: (audio, system prompt, model, language, vocabulary). Replaceable so
// that the pipelines around it can be exercised without a speech worker.
using OfflineTranscriber = std::function<runtime::Task<runtime::Result<Transcript>>(
    std::vector<std::uint8_t>, std::string, std::string, std::string, std::vector<std::string>)>;

// The instruction sent to Gemini in place of the user's prompt when it only transcribes for Claude.
inline constexpr const char* VERBATIM_INSTRUCTION = "Transcribe the audio speech verbatim into text without formatting:";

class Dispatcher {
public:
    explicit Dispatcher(config::AppConfig config, OfflineTranscriber offline = &OfflineEngine::process_audio_offline)
        : config_(std::move(config)), offline_(std::move(offline)) {}

    // Runs the configured pipeline on the clip: the cloud engines get its most compact form they take, the offline
    // engine the WAV image. `clip` must stay alive until the returned task completes. `failure`, when given (and
    // alive as long), tells why a cloud request failed.
    runtime::Task<runtime::Result<Transcript>> process(const Clip& clip, RequestFailure* failure = nullptr) const;
    // The same for a clip that is a WAV image only.
    runtime::Task<runtime::Result<Transcript>> process(const Audio& audio) const;

private:
    runtime::Task<runtime::Result<Transcript>> process_claude(const Clip& clip, RequestFailure* failure) const;

    config::AppConfig config_;
    OfflineTranscriber offline_;
};

// A recording for `config` has begun: opens the connection to the host of the engine that will get its clip (DNS,
// TCP, TLS) in the background, so that the request after the release finds it ready. Sends no request; failures
// are silent. Does nothing for the offline mode or without the engine's key. Returns at once.
void warm_up_connection(const config::AppConfig& config);

}  // namespace tarnwick::engine
