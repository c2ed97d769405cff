// The routing table of the local server and what a route handler sees.
//
// Adding routes from another module: each routes_<area>.cpp in this folder defines one registration function
// declared below (register_audio_routes, register_engine_routes, register_setup_routes, register_update_routes);
// build_router() calls them all. Inside it, add handlers to the router:
//
//     void register_audio_routes(Router& router) {
//         router.add("GET", "/api/audio/devices", [](const Request&, const ServerContext& ctx) -> Reply {
//             return json_ok(nlohmann::json{{"current", ctx.config->get().audio_device}, {"devices", ...}});
//         });
//         router.add_async("POST", "/api/update/download",
//                          [](const Request& req, const ServerContext& ctx) -> runtime::Task<Reply> {
//                              auto body = parse_json_body(req.body);
//                              if (!body) co_return bad_request();
//                              ...
//                              co_return json_status("started");
//                          });
//     }
//
// A handler gets the parsed request (method, path, decoded body text) and the shared context, and returns the reply
// bytes built with the helpers of server/responses.h (json_ok, json_status, json_error, bad_request, not_found, ...).
// Handlers run on the core-engine thread: a plain handler must not block for long (everything else on the runtime
// waits meanwhile); an async handler may co_await (run_blocking for blocking work). Coroutine handlers must capture
// nothing: the lambda object is not kept alive by the coroutine frame. A body that does not parse into the route's
// type answers bad_request().
#pragma once

#include "config/app_config.h"
#include "history/history.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::server {

struct Request {
    std::string method;
    std::string path;  // byte for byte as received, query string included
    std::string body;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string range; // the Range header's value, empty when there is none
};

// What a retry of a kept dictation came to.
struct RetryOutcome {
    bool found = false;  // the id names an entry with a kept clip
    bool ok = false;     // transcribed: the entry is finished with its text
    std::string error;   // the reason in words, when not ok
    std::optional<history::TranscriptEntry> entry;  // the entry after the attempt
};
// Transcribes a kept clip again with `engine` (a configuration mode; empty: the entry's own). Runs on the
// core-engine runtime; the task ends once the entry has been updated.
using RetryDictation = std::function<runtime::Task<RetryOutcome>(std::string id, std::string engine)>;

struct Reply {
    std::string bytes;  // the whole reply (for an image: its head only)
    // Written after `bytes` in a second write; points into embedded data that lives as long as the process.
    std::string_view tail;
    // After `bytes`, the connection carries the event stream until the listener goes away or lags.
    bool event_stream = false;
    // Runs on the core-engine thread once the reply has been written in full (not when the write failed).
    std::function<void()> after_write;

    Reply() = default;
    Reply(std::string text) : bytes(std::move(text)) {}  // NOLINT: every response helper converts implicitly
};

// What every handler shares: the handles of the running engine. Copies of the handles are cheap and thread-safe.
struct ServerContext {
    config::SharedConfigHandle config;
    runtime::BroadcastSender events;
    history::HistoryManager history;
    runtime::Executor executor;  // the core-engine runtime, for tasks a handler starts and does not await
    std::uint16_t port = 0;      // the port actually bound
    // Starts loading an offline model in the background (the offline engine's preload; replaceable in tests).
    std::function<void(std::string)> preload_model;
    // Closes the listening socket from any thread and returns once it is closed (used just before a restart so the
    // new process can bind the port).
    std::function<void()> close_listener;
    // Retries a kept dictation (installed by the dictation side; absent: the retry route answers 404).
    RetryDictation retry_dictation;
};

using SyncHandler = std::function<Reply(const Request&, const ServerContext&)>;
using AsyncHandler = std::function<runtime::Task<Reply>(const Request&, const ServerContext&)>;
using Handler = std::variant<SyncHandler, AsyncHandler>;

class Router {
public:
    // `method` is "GET" or "POST"; `path` must equal the request path byte for byte. A later add for the same method
    // and path replaces the earlier one.
    void add(std::string method, std::string path, SyncHandler handler);
    void add_async(std::string method, std::string path, AsyncHandler handler);
    // Matches every path that begins with `prefix` (exact routes are tried first).
    void add_prefix(std::string method, std::string prefix, SyncHandler handler);
    void add_prefix_async(std::string method, std::string prefix, AsyncHandler handler);

    // The handler for this request, or nullptr (the caller answers not_found()).
    const Handler* find(std::string_view method, std::string_view path) const;

private:
    std::unordered_map<std::string, Handler> exact_;  // key: method + ' ' + path (neither holds white space)
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefixes_;
};

// Strict parse of a request body: one JSON object, white space after it only, no duplicate keys. Anything else is
// an error (the route answers bad_request()).
runtime::Result<nlohmann::json> parse_json_body(std::string_view body);

// The registration functions, one per file. build_router() calls each of them once.
void register_static_routes(Router& router);  // routes_static.cpp: pages, images, manifest, the event stream
void register_data_routes(Router& router);    // routes_data.cpp: configuration, history, data reset
void register_app_routes(Router& router);     // routes_app.cpp: permissions, window, quit and restart
void register_audio_routes(Router& router);   // routes_audio.cpp
void register_engine_routes(Router& router);  // routes_engine.cpp
void register_setup_routes(Router& router);   // routes_setup.cpp
void register_update_routes(Router& router);  // routes_update.cpp
void register_hotkey_routes(Router& router);  // routes_hotkey.cpp: hold-key commands from the command line
void register_recording_routes(Router& router);  // routes_recordings.cpp: kept clips: retry, play

Router build_router();

}  // namespace tarnwick::server
