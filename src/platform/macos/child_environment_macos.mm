// The child-process environment on macOS: the values of child_environment_macos.h.
#include "platform/child_environment.h"
#include "platform/macos/child_environment_macos.h"

namespace tarnwick::platform {

std::vector<std::string> startup_path_entries() {
    return {macos::kHomebrewBin, macos::kLocalBin, macos::kHomebrewSbin};
}
std::vector<std::string> worker_path_entries() { return {macos::kHomebrewBin, macos::kLocalBin}; }
const char* developer_dir() { return macos::kCommandLineTools; }

}  // namespace tarnwick::platform
