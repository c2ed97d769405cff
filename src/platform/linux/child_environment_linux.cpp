// The child-process environment on Linux (and in the headless build): the macOS values unchanged, so that child
// processes see one environment on both systems. /usr/local/bin is where locally installed programs live here too;
// the Homebrew folders are absent on most machines and then cost nothing; no Linux tool reads DEVELOPER_DIR.
#include "platform/macos/child_environment_macos.h"

namespace tarnwick::platform {

ChildEnvironment child_environment() { return macos::homebrew_child_environment(); }

}  // namespace tarnwick::platform
