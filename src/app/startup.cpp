#include "app/startup.h"

#include "app/core_engine.h"
#include "platform/child_environment.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tarnwick::app {

std::optional<std::string> adjusted_path(const std::optional<std::string>& current) {
    const std::vector<std::string> entries = platform::child_environment().startup_path_entries;
    const std::string old = current.value_or("");
    // A plain substring test: a PATH that already went through this (or set the folders up itself) is left alone.
    if (entries.empty() || old.find(entries.front()) != std::string::npos) return std::nullopt;
    return platform::path_with_entries_before(entries, old);
}

std::optional<std::string> developer_dir_to_set(const char* current, const std::string& folder) {
    if (current != nullptr || folder.empty()) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder;
}

bool prepare_child_environment() {
    std::optional<std::string> current;
    if (const char* value = std::getenv("PATH"); value != nullptr && runtime::is_valid_utf8(value)) current = value;
    if (auto next = adjusted_path(current)) {
        if (setenv("PATH", next->c_str(), 1) != 0) return false;
    }
    const auto developer_dir =
        developer_dir_to_set(std::getenv("DEVELOPER_DIR"), platform::child_environment().developer_dir);
    return !developer_dir || setenv("DEVELOPER_DIR", developer_dir->c_str(), 1) == 0;
}

void core_engine_thread_main() {
    try {
        asio::io_context context(1);
        auto log = runtime::logger("tarnwick_engine");
        asio::co_spawn(context, run_core_engine(), [log](std::exception_ptr error, runtime::Status result) {
            if (error) {
                if (runtime::is_abort(error)) return;
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    runtime::log_panic(e.what(), "run_core_engine");
                }
                return;
            }
            if (!result) log->error("Core engine error: {}", result.error().debug());
        });
        runtime::run_core(context);
    } catch (const std::exception& e) {
        runtime::logger("tarnwick_engine")->error("Failed to initialise the asynchronous runtime: {}", e.what());
    }
}

}  // namespace tarnwick::app
