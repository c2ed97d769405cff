// Running coroutine tasks to completion in tests, and capturing the log lines of one module target.
// The io_context is process-wide and never destroyed: a transfer left on the blocking pool by an aborted task posts
// its completion to it later, which must not find a destroyed context.
#pragma once

#include "runtime/logging.h"
#include "runtime/runtime.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

inline asio::io_context& test_context() {
    static auto* context = new asio::io_context();
    return *context;
}

// Runs `task` on the test context until it is done and returns its value (an exception is rethrown).
template <typename T>
T run_task(asio::awaitable<T> task) {
    auto& context = test_context();
    context.restart();
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) error = e;
        else out.emplace(std::move(value));
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// Records the lines logged on one target ("LEVEL message") while it lives.
class LogCapture {
public:
    explicit LogCapture(const std::string& target)
        : logger_(runtime::logger(target)), sink_(std::make_shared<Sink>()) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    std::vector<std::string> lines_at(spdlog::level::level_enum level) const {
        std::lock_guard lock(sink_->lines_mutex);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < sink_->lines.size(); ++i) {
            if (sink_->levels[i] == level) out.push_back(sink_->lines[i]);
        }
        return out;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
        std::vector<spdlog::level::level_enum> levels;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(msg.payload.data(), msg.payload.size());
            levels.push_back(msg.level);
        }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarnwick::testing
