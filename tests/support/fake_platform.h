// Fake native-shell pieces for unit tests: they record the calls the core makes.
#pragma once

#include "platform/native_shell.h"
#include "platform/paste.h"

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

// What the fake clipboard and key poster saw, in order ("clipboard:<text>", "key:<code>:<down|up>:<flags hex>",
// "read", "restored", "not restored"). The clipboard behaves like the real ones: it counts its changes (the
// pasteboard's change count, the X11 owner's takings) and puts content back only when none came since our text.
struct FakePaste {
    std::mutex mutex;
    std::vector<std::string> log;
    std::optional<std::string> clipboard_open_error;  // set: open_clipboard fails with it
    std::optional<std::string> clipboard_write_error; // set: set_text fails with it
    std::optional<std::string> clipboard_read_error;  // set: read_all fails with it
    bool key_events_available = true;
    int refuse_key_events = 0;  // this many key events are refused (logged, post_key false) before the rest pass
    std::string clipboard;  // the text the clipboard holds ("" when it holds none)
    std::vector<platform::ClipboardFormat> formats;  // every format it holds
    std::uint64_t change_count = 0;

    // Another program sets the clipboard (a copy in an editor).
    void set_by_another_program(std::vector<platform::ClipboardFormat> content) {
        std::lock_guard lock(mutex);
        formats = std::move(content);
        clipboard.clear();
        for (const auto& format : formats) {
            if (format.name == "text/plain;charset=utf-8") clipboard = format.bytes;
        }
        ++change_count;
    }

    void reset() {
        std::lock_guard lock(mutex);
        log.clear();
        clipboard_open_error.reset();
        clipboard_write_error.reset();
        clipboard_read_error.reset();
        key_events_available = true;
        refuse_key_events = 0;
        clipboard.clear();
        formats.clear();
        change_count = 0;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return log;
    }
};

FakePaste& fake_paste();

}  // namespace tarnwick::testing
