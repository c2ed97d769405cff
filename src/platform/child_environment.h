// What the platform adds to the environment of the child processes Tarnwick starts (the speech worker and whatever
// it runs in turn): folders put in front of PATH, so that programs from the system's package manager are found even
// when the application was opened without a login shell's PATH, and the developer tools folder. Pure data, any
// thread. One implementation per platform; the Linux one also serves the headless build and the tests.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::platform {

struct ChildEnvironment {
    // Put in front of this process's PATH at start-up, in order; left out when PATH already holds the first of them.
    std::vector<std::string> startup_path_entries;
    // Put in front of the PATH the speech worker is started with, in order.
    std::vector<std::string> worker_path_entries;
    // The DEVELOPER_DIR set at start-up and given to the speech worker.
    std::string developer_dir;
};

ChildEnvironment child_environment();

// `entries` joined with colons, then a colon and `path` ("a:b:" + path); `path` alone when there are no entries.
inline std::string path_with_entries_before(const std::vector<std::string>& entries, const std::string& path) {
    std::string joined;
    for (const std::string& entry : entries) joined += entry + ":";
    return joined + path;
}

}  // namespace tarnwick::platform
