// The child-process environment on macOS: Homebrew's folders (Apple silicon first, then Intel) in front of PATH,
// because an application opened from the Finder inherits only the system's short PATH, and the Command Line Tools as
// DEVELOPER_DIR, the folder xcrun and the developer tools take their programs from.
#include "platform/child_environment.h"

namespace tarnwick::platform {

std::vector<std::string> startup_path_entries() {
    return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin"};
}

std::vector<std::string> worker_path_entries() { return {"/opt/homebrew/bin", "/usr/local/bin"}; }

const char* developer_dir() { return "/Library/Developer/CommandLineTools"; }

}  // namespace tarnwick::platform
