// The settings page's "Test Connection": one small request to a provider with a key the user typed, judged by its
// status, with the elapsed time. Uses a one-off client (12 s) so a test never disturbs the engines' pooled ones.
// Runs on the core-engine runtime.
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::engine {

struct TestRequest {
    std::string provider;              // "gemini", "openai" or "claude" (exact)
    std::string key;                   // used with surrounding white space removed
    std::optional<std::string> model;  // Gemini only; absent: the default model
};

struct ConnectionTestResult {
    std::optional<std::string> error;  // null on success
    std::uint64_t latency_ms = 0;
    bool success = false;
};

// Reads the route's request body: `provider` and `key` strings required, `model` an optional string, other keys
// ignored. Anything else (syntax, duplicate keys, trailing text, wrong types) is an error.
runtime::Result<TestRequest> parse_test_request(const std::string& body);

// Never fails: every failure is reported inside the result.
runtime::Task<ConnectionTestResult> test_connection(TestRequest request);

// {"error":...,"latency_ms":...,"success":...} (compact, keys ascending).
std::string to_json_text(const ConnectionTestResult& result);

}  // namespace tarnwick::engine
