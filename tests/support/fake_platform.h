// Fake native-shell pieces for unit tests: they record the calls the core makes.
#pragma once

#include <atomic>

namespace tarnwick::testing {

struct FakeShellCalls {
    std::atomic<int> show_hud{0};
    std::atomic<int> hide_hud{0};
    std::atomic<int> show_main_window{0};
    std::atomic<int> hide_main_window{0};
    std::atomic<bool> accessibility{false};
    std::atomic<bool> microphone{false};
};

FakeShellCalls& fake_shell();

}  // namespace tarnwick::testing
