// The OpenAI engine: transcription of the clip (whisper-1, multipart upload), then an optional clean-up of the
// transcript through chat completions; when the clean-up fails the raw transcript is delivered.
// Runs on the core-engine runtime; the module's one HTTP client may be shared by several tasks at once.
#pragma once

#include "engine/engine_common.h"
#include "engine/request_failure.h"
#include "net/http_client.h"
#include "runtime/runtime.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::engine {

namespace openai {
// The module's process-wide client (30 s per request), built on first use; thread-safe.
std::shared_ptr<net::HttpClient> get_http_client();
}  // namespace openai

class OpenAIEngine {
public:
    // `vocabulary`: the transcription request's prompt, and spellings the clean-up is told to use exactly.
    OpenAIEngine(std::string api_key, std::string system_prompt, std::vector<std::string> vocabulary = {})
        : api_key(std::move(api_key)), system_prompt(std::move(system_prompt)), vocabulary(std::move(vocabulary)) {}

    // Transcribes the clip, uploaded in its most compact form the API takes (engine_common.h, ClipForms), then
    // cleans the text up. `clip` must stay alive until the returned task completes. `failure`, when given (and alive
    // as long), tells why the transcription request failed.
    runtime::Task<runtime::Result<Transcript>> transcribe_and_format_audio(const Clip& clip,
                                                                           RequestFailure* failure = nullptr) const;
    // The same for a clip that is a WAV image only.
    runtime::Task<runtime::Result<Transcript>> transcribe_and_format_audio(const Audio& audio) const;
    // Cleans a raw transcript up with the user's system prompt.
    runtime::Task<runtime::Result<std::string>> format_text_internal(std::string text) const;

    // The chat request body (keys ascending).
    std::string chat_body(const std::string& text) const;
    // The transcription request's form fields for the clip's bytes in one form.
    std::vector<net::FormPart> transcription_form(const Audio& bytes, AudioFormat format) const;

    std::string api_key;
    std::string system_prompt;
    std::vector<std::string> vocabulary;
};

}  // namespace tarnwick::engine
