// Routes over kept clips: retry a dictation from its clip, and play the clip (with byte ranges, as an audio element
// asks). Ids are checked against the id characters and looked up in the history before any file is touched; an id
// never becomes a path by itself.
#include "history/recordings.h"
#include "runtime/files.h"
#include "server/byte_range.h"
#include "server/responses.h"
#include "server/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarnwick::server {

namespace {

constexpr std::string_view kAudioPrefix = "/api/history/audio/";
constexpr std::array<std::string_view, 4> kEngines = {"gemini", "openai", "claude", "offline"};

std::string not_found_json() {
    const std::string body = R"({"error":"not_found"})";
    return fmt::format("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       body.size(), body);
}

nlohmann::ordered_json entry_json(const history::TranscriptEntry& entry) {
    nlohmann::ordered_json j = history::to_json(entry);
    if (history::recordings::find_clip(entry.id)) j["audio"] = true;
    return j;
}

runtime::Task<Reply> retry(const Request& request, const ServerContext& ctx) {
    auto body = parse_json_body(request.body);
    if (!body) co_return bad_request();
    auto id = body->find("id");
    if (id == body->end() || !id->is_string() || !history::recordings::valid_id(id->get_ref<const std::string&>())) {
        co_return bad_request();
    }
    std::string engine;
    if (auto chosen = body->find("engine"); chosen != body->end() && !chosen->is_null()) {
        if (!chosen->is_string()) co_return bad_request();
        engine = chosen->get<std::string>();
        if (std::find(kEngines.begin(), kEngines.end(), engine) == kEngines.end()) {
            co_return refused_value("Unknown engine '" + engine + "'");
        }
    }
    const std::string key = id->get<std::string>();
    if (!ctx.retry_dictation || !ctx.history.find(key) || !history::recordings::find_clip(key)) {
        co_return not_found_json();
    }
    // Copied out of the context first: the handler's context outlives the request, the hook's result does not.
    const RetryDictation hook = ctx.retry_dictation;
    RetryOutcome outcome = co_await hook(key, engine);
    if (!outcome.found) co_return not_found_json();
    nlohmann::ordered_json reply;
    reply["ok"] = outcome.ok;
    if (!outcome.ok) reply["error"] = outcome.error;
    if (outcome.entry) reply["entry"] = entry_json(*outcome.entry);
    co_return json_ok(reply);
}

Reply play(const Request& request, const ServerContext& ctx) {
    std::string_view id = std::string_view(request.path).substr(kAudioPrefix.size());
    if (const auto query = id.find('?'); query != std::string_view::npos) id = id.substr(0, query);
    if (!history::recordings::valid_id(id)) return not_found();
    const std::string key(id);
    if (!ctx.history.find(key)) return not_found();
    const auto clip = history::recordings::find_clip(key);
    if (!clip) return not_found();
    auto bytes = runtime::read_file(clip->path);
    if (!bytes) return not_found();
    const std::uint64_t size = bytes->size();
    const RangeDecision decision = decide_range(request.range, size);
    std::string head;
    std::string_view content = *bytes;
    if (decision.answer == RangeAnswer::Unsatisfiable) {
        return fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n",
                           size);
    }
    if (decision.answer == RangeAnswer::Partial) {
        const ByteRange& r = decision.range;
        content = content.substr(r.first, r.last - r.first + 1);
        head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\n"
                           "Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\n\r\n",
                           clip->content_type, r.first, r.last, size, content.size());
    } else {
        head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\n"
                           "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                           clip->content_type, content.size());
    }
    head.append(content);
    return head;
}

}  // namespace

void register_recording_routes(Router& router) {
    router.add_async("POST", "/api/history/retry", retry);
    router.add_prefix("GET", std::string(kAudioPrefix), play);
}

}  // namespace tarnwick::server
