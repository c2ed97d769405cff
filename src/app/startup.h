// Process start-up: the environment that child processes inherit, and the core-engine thread.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::app {

// The PATH to set, given the current value (nullopt when unset or not valid text): the platform's start-up folders in
// front of it, or nullopt (leave it as it is) when it already holds the first of them or the platform adds none.
std::optional<std::string> adjusted_path(const std::optional<std::string>& current);

// The DEVELOPER_DIR to set, given its current value (null when unset) and the platform's developer tools folder:
// the folder only when DEVELOPER_DIR is unset and the folder exists. A value the user chose (another Xcode) is kept,
// and a folder that is not there would only make the developer tools fail with a confusing message.
std::optional<std::string> developer_dir_to_set(const char* current, const std::string& folder);

// Applies the PATH rule and the DEVELOPER_DIR rule to this process's environment. Returns false when setting either
// fails.
bool prepare_child_environment();

// Runs the core engine on the calling thread: builds the runtime, runs run_core_engine to completion and logs its
// error, if any. Never throws.
void core_engine_thread_main();

}  // namespace tarnwick::app
