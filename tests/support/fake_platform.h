// Fake native-shell pieces for unit tests: they record the calls the core makes.
#pragma once

#include "platform/native_shell.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct FakeShellCalls {
    std::atomic<int> show_hud{0};
    std::atomic<int> hide_hud{0};
    std::atomic<int> show_main_window{0};
    std::atomic<int> hide_main_window{0};
    std::atomic<bool> accessibility{false};
    std::atomic<bool> microphone{false};
    // The answer of microphone_access(), and how often the question was put to the user or the settings opened.
    std::atomic<platform::MicrophoneAccess> microphone_access{platform::MicrophoneAccess::Allowed};
    std::atomic<int> microphone_requests{0};
    std::atomic<int> microphone_settings_opened{0};
    // The answer of globe_key_action() (a string literal; empty: the Fn key does nothing else).
    std::atomic<const char*> globe_key_action{""};
};

FakeShellCalls& fake_shell();

// What the fake clipboard and key poster saw, in order ("clipboard:<text>", "key:<code>:<down|up>:<flags hex>").
struct FakePaste {
    std::mutex mutex;
    std::vector<std::string> log;
    std::optional<std::string> clipboard_open_error;  // set: open_clipboard fails with it
    std::optional<std::string> clipboard_write_error; // set: set_text fails with it
    bool key_events_available = true;
    int refuse_key_events = 0;  // this many key events are refused (logged, post_key false) before the rest pass
    std::string clipboard;

    void reset() {
        std::lock_guard lock(mutex);
        log.clear();
        clipboard_open_error.reset();
        clipboard_write_error.reset();
        key_events_available = true;
        refuse_key_events = 0;
        clipboard.clear();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return log;
    }
};

FakePaste& fake_paste();

}  // namespace tarnwick::testing
