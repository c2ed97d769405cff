#include "runtime/logging.h"

#include "runtime/app_paths.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarnwick::runtime {
namespace {

// Renders the level as the five-character word of the log format.
class FiveCharLevel final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* word = "ERROR";
        switch (msg.level) {
            case spdlog::level::trace: word = "TRACE"; break;
            case spdlog::level::debug: word = "DEBUG"; break;
            case spdlog::level::info: word = " INFO"; break;
            case spdlog::level::warn: word = " WARN"; break;
            default: word = "ERROR"; break;
        }
        dest.append(word, word + 5);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<FiveCharLevel>(); }
};

struct LogState {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    bool destination_installed = false;
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: threads may still log during static destruction
    return *s;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<FiveCharLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    return formatter;
}

std::shared_ptr<spdlog::sinks::sink> with_format(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(make_formatter());
    return sink;
}

std::shared_ptr<spdlog::sinks::sink> open_destination() {
    const std::string path = log_file_path();
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);  // failure: open decides
        try {
            return with_format(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false));
        } catch (const spdlog::spdlog_ex&) {
        }
    }
    return with_format(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

}  // namespace

std::string log_file_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return {};
    return (app_support_dir(home) / "tarnwick.log").string();
}

void init_logging() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.destination_installed) return;
    s.sink->set_sinks({open_destination()});
    s.destination_installed = true;
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.destination_installed && s.sink->sinks().empty()) {
        s.sink->add_sink(with_format(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
    }
    if (auto existing = spdlog::get(target)) return existing;
    auto created = std::make_shared<spdlog::logger>(target, s.sink);
    created->set_level(spdlog::level::info);
    created->flush_on(spdlog::level::trace);  // every line reaches the file at once: the process may be killed
    spdlog::register_logger(created);
    return created;
}

void log_panic(const std::string& what, const std::string& where) {
    logger("tarnwick_engine")->error("💥 PANIC: {} at {}", what, where);
}

void flush_logs_and_exit(int status) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& each) { each->flush(); });
    std::_Exit(status);
}

}  // namespace tarnwick::runtime
