// The local HTTP server: one listening socket on 127.0.0.1, one task per accepted connection, one request per
// connection. Everything runs on the runtime whose executor is passed to start() (the core-engine runtime).
#pragma once

#include "config/app_config.h"
#include "history/history.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "server/routes.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnwick::server {

struct ServerOptions {
    // A connection that sends nothing for this long before its request is complete is dropped without a reply.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
};

class WebServer {
public:
    WebServer(config::SharedConfigHandle config, runtime::BroadcastSender events, history::HistoryManager history,
              std::uint16_t port, ServerOptions options = {});

    // Core-engine thread, once. Binds 127.0.0.1:port (address reuse on, backlog 1024), logs the address and starts
    // the accept loop as a task on `executor`. Port 0 binds any free port (tests); port() tells which.
    runtime::Status start(const runtime::Executor& executor);
    std::uint16_t port() const;

    // Before start(): the context handed to every handler (tests replace the preload hook here).
    ServerContext& context();

    struct State;  // defined in web_server.cpp; shared by the accept loop and the connection tasks

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::server
