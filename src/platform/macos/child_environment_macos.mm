// The child-process environment on macOS: the values of child_environment_macos.h.
#include "platform/macos/child_environment_macos.h"

namespace tarnwick::platform {

ChildEnvironment child_environment() { return macos::homebrew_child_environment(); }

}  // namespace tarnwick::platform
