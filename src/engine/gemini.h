// The Gemini engine: sends the clip inline to the generateContent operation and gets the transcribed, formatted
// text back in one step, trying a list of models so that a retired or overloaded model does not stop dictation.
// Runs on the core-engine runtime; the module's one HTTP client may be shared by several tasks at once.
#pragma once

#include "engine/engine_common.h"
#include "engine/request_failure.h"
#include "net/http_client.h"
#include "runtime/runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::engine {

namespace gemini {
// The module's process-wide client (20 s per request), built on first use; thread-safe.
std::shared_ptr<net::HttpClient> get_http_client();
}  // namespace gemini

inline constexpr const char* GEMINI_DEFAULT_MODEL = "gemini-2.5-flash";

class GeminiAudioEngine {
public:
    // `model` blank or absent: the default model. Otherwise kept exactly as given (untrimmed).
    // `vocabulary`: spellings to use exactly, given to the model inside the prompt.
    static GeminiAudioEngine create(std::string api_key, std::string system_prompt,
                                    std::optional<std::string> model, std::vector<std::string> vocabulary = {});

    // Transcribes and formats the clip, sent in its most compact form Gemini takes (engine_common.h, ClipForms).
    // `clip` must stay alive until the returned task completes. `failure`, when given (and alive as long), tells
    // why the last request failed.
    runtime::Task<runtime::Result<Transcript>> transcribe_and_format_audio(const Clip& clip,
                                                                           RequestFailure* failure = nullptr) const;
    // The same for a clip that is a WAV image only.
    runtime::Task<runtime::Result<Transcript>> transcribe_and_format_audio(const Audio& audio) const;

    // The models tried, in order: the configured one, then the fallbacks without repeating it.
    std::vector<std::string> candidate_models() const;
    // The prompt text: the system prompt, the vocabulary's paragraph when there is one, then the fixed output rules.
    std::string prompt_text() const;
    // The request body (keys ascending) for the clip in one form, built once per form and sent to every candidate.
    std::string request_body(const Audio& audio, std::string_view mime_type = "audio/wav") const;

    const std::string& api_key() const { return api_key_; }
    const std::string& system_prompt() const { return system_prompt_; }
    const std::string& model() const { return model_; }
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }

private:
    GeminiAudioEngine(std::string api_key, std::string system_prompt, std::string model,
                      std::vector<std::string> vocabulary)
        : api_key_(std::move(api_key)),
          system_prompt_(std::move(system_prompt)),
          model_(std::move(model)),
          vocabulary_(std::move(vocabulary)) {}

    std::string api_key_;
    std::string system_prompt_;
    std::string model_;
    std::vector<std::string> vocabulary_;
};

}  // namespace tarnwick::engine
