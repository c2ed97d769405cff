// The Claude formatter: the second stage of the "claude" pipeline, turning an already transcribed text into the
// cleaned-up text through Anthropic's Messages API. It never sees audio.
// Runs on the core-engine runtime; the module's one HTTP client may be shared by several tasks at once.
#pragma once

#include "engine/engine_common.h"
#include "net/http_client.h"
#include "engine/request_failure.h"
#include "runtime/runtime.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::engine {

namespace claude {
// The module's process-wide client (25 s per request), built on first use; thread-safe.
std::shared_ptr<net::HttpClient> get_http_client();
}  // namespace claude

class ClaudeFormatter {
public:
    // `vocabulary`: spellings the clean-up is told to use exactly (in the system prompt).
    ClaudeFormatter(std::string api_key, std::string system_prompt, std::vector<std::string> vocabulary = {})
        : api_key(std::move(api_key)), system_prompt(std::move(system_prompt)), vocabulary(std::move(vocabulary)) {}

    // `failure`, when given (and alive until the task completes), tells why the request failed.
    runtime::Task<runtime::Result<std::string>> format_text(std::string text, RequestFailure* failure = nullptr) const;
    // The Messages request body (keys ascending).
    std::string request_body(const std::string& text) const;

    std::string api_key;
    std::string system_prompt;
    std::vector<std::string> vocabulary;
};

}  // namespace tarnwick::engine
