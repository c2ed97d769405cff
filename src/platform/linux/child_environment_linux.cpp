// The child-process environment on Linux (and in the headless build): the same PATH folders and developer folder as
// on macOS, so that child processes see one environment on both systems. /usr/local/bin is where locally installed
// programs live here too; the Homebrew folders are absent on most machines and then cost nothing; no Linux tool
// reads DEVELOPER_DIR.
#include "platform/child_environment.h"

namespace tarnwick::platform {

std::vector<std::string> startup_path_entries() {
    return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin"};
}

std::vector<std::string> worker_path_entries() { return {"/opt/homebrew/bin", "/usr/local/bin"}; }

const char* developer_dir() { return "/Library/Developer/CommandLineTools"; }

}  // namespace tarnwick::platform
