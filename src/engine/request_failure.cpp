#include "engine/request_failure.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>

namespace tarnwick::engine {

namespace {

bool contains_any(const std::string& lower, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "RESOURCE_EXHAUSTED" -> "Resource exhausted".
std::string readable_status_word(const std::string& word) {
    std::string out = lowered(word);
    std::replace(out.begin(), out.end(), '_', ' ');
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

}  // namespace

RequestFailure transport_failure(std::string engine, const runtime::Error& error) {
    RequestFailure failure;
    failure.engine = std::move(engine);
    const std::string text = lowered(error.debug());
    // The HTTP client passes on libcurl's words for what happened to the transfer.
    if (contains_any(text, {"timed out", "timeout"})) {
        failure.kind = RequestFailure::Kind::Timeout;
    } else if (contains_any(text, {"couldn't connect", "could not connect", "failed to connect", "connection refused",
                                   "could not resolve", "couldn't resolve", "network is unreachable",
                                   "no route to host"})) {
        failure.kind = RequestFailure::Kind::Connect;
    } else if (contains_any(text, {"reset", "broken pipe", "empty reply", "recv failure", "send failure",
                                   "transfer closed", "failure when receiving", "connection died",
                                   "connection closed"})) {
        failure.kind = RequestFailure::Kind::Reset;
    }
    return failure;
}

RequestFailure status_failure(std::string engine, const net::Response& reply, std::string_view body) {
    RequestFailure failure;
    failure.engine = std::move(engine);
    failure.kind = RequestFailure::Kind::Status;
    failure.status = reply.status;
    if (auto header = reply.header("Retry-After")) failure.retry_after = parse_retry_after(*header);
    try {
        const auto parsed = nlohmann::json::parse(body);
        const auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            auto word = error->find("status");
            if (word != error->end() && word->is_string()) failure.api_status = word->get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
        // not JSON: the status alone tells it
    }
    failure.key_refused = reply.status == 401 || reply.status == 403 ||
                          body.find("API_KEY_INVALID") != std::string_view::npos ||
                          body.find("invalid_api_key") != std::string_view::npos;
    return failure;
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.size() > 9) return std::nullopt;
    unsigned seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::milliseconds(std::chrono::seconds(seconds));
}

bool is_transient(const RequestFailure& failure) {
    using Kind = RequestFailure::Kind;
    if (failure.kind == Kind::Connect || failure.kind == Kind::Reset || failure.kind == Kind::Timeout) return true;
    if (failure.kind != Kind::Status || failure.key_refused) return false;
    const long s = failure.status;
    return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

std::string describe(const RequestFailure& failure, std::string_view fallback) {
    const std::string& engine = failure.engine;
    switch (failure.kind) {
        case RequestFailure::Kind::Connect: return "No network connection";
        case RequestFailure::Kind::Timeout: return engine + " did not answer in time";
        case RequestFailure::Kind::Reset: return "The connection to " + engine + " was lost";
        case RequestFailure::Kind::EmptyKey: return "No " + engine + " key is set: add it in Settings";
        case RequestFailure::Kind::Status: {
            if (failure.key_refused) return "The " + engine + " key was refused";
            if (failure.status == 429) return "Quota exceeded, try again later";
            std::string words = failure.api_status.empty() ? std::string(net::reason_phrase(failure.status))
                                                           : readable_status_word(failure.api_status);
            std::string out = engine + " answered " + std::to_string(failure.status);
            if (!words.empty()) out += " " + words;
            return out;
        }
        case RequestFailure::Kind::None: break;
    }
    return std::string(fallback);
}

std::optional<std::chrono::milliseconds> retry_delay(const RequestFailure& failure, int attempts_made,
                                                     std::chrono::milliseconds elapsed, const RetryPolicy& policy) {
    if (!is_transient(failure) || attempts_made >= policy.max_attempts) return std::nullopt;
    const std::chrono::milliseconds left = policy.budget - elapsed;
    if (left.count() <= 0) return std::nullopt;
    // Without the server's word: 1 s, then 2 s.
    std::chrono::milliseconds wait = failure.retry_after.value_or(policy.first_backoff * (1 << std::clamp(attempts_made - 1, 0, 8)));
    return std::min(wait, left);
}

}  // namespace tarnwick::engine
