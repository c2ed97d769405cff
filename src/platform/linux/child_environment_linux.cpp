// The child-process environment on Linux (and in the headless build): the macOS values unchanged, so that child
// processes see one environment on both systems. /usr/local/bin is where locally installed programs live here too;
// the Homebrew folders are absent on most machines and then cost nothing; no Linux tool reads DEVELOPER_DIR.
#include "platform/child_environment.h"
#include "platform/macos/child_environment_macos.h"

namespace tarnwick::platform {

std::vector<std::string> startup_path_entries() {
    return {macos::kHomebrewBin, macos::kLocalBin, macos::kHomebrewSbin};
}
std::vector<std::string> worker_path_entries() { return {macos::kHomebrewBin, macos::kLocalBin}; }
const char* developer_dir() { return macos::kCommandLineTools; }

}  // namespace tarnwick::platform
