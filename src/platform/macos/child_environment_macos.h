// The child-process environment of macOS, in a plain header (no Apple headers) so that the Linux unit can give its
// child processes the same: Homebrew's folders (Apple silicon first, then Intel) go in front of PATH, because an
// application opened from the Finder inherits only the system's short PATH, and the Command Line Tools are the
// DEVELOPER_DIR, the folder xcrun and the developer tools take their programs from.
#pragma once

#include "platform/child_environment.h"

namespace tarnwick::platform::macos {

inline ChildEnvironment homebrew_child_environment() {
    return {
        .startup_path_entries = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin"},
        .worker_path_entries = {"/opt/homebrew/bin", "/usr/local/bin"},
        .developer_dir = "/Library/Developer/CommandLineTools",
    };
}

}  // namespace tarnwick::platform::macos
