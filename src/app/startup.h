// Process start-up: the environment that child processes inherit, and the core-engine thread.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::app {

inline constexpr const char* kHomebrewPathPrefix = "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin";
inline constexpr const char* kDeveloperDir = "/Library/Developer/CommandLineTools";

// The PATH to set, given the current value (nullopt when unset or not valid text): nullopt means leave it as it is.
std::optional<std::string> adjusted_path(const std::optional<std::string>& current);

// Applies the PATH and DEVELOPER_DIR rules to this process's environment. Returns false when setting either fails.
bool prepare_child_environment();

// Runs the core engine on the calling thread: builds the runtime, runs run_core_engine to completion and logs its
// error, if any. Never throws.
void core_engine_thread_main();

}  // namespace tarnwick::app
