// Paste: the system clipboard and synthetic key events. One implementation per platform (X11 + XTest on Linux,
// the general pasteboard and Core Graphics events on macOS, nothing headless); tests link a fake.
#pragma once

#include "runtime/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::platform {

// A handle to the system clipboard. Any thread.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Puts UTF-8 text on the clipboard; it stays there after the paste (no save and restore).
    virtual runtime::Status set_text(const std::string& text) = 0;
};

// Opens the system clipboard; fails when there is none (no display).
runtime::Result<std::unique_ptr<Clipboard>> open_clipboard();

// A source of synthetic key events in the canonical key vocabulary of hotkey/key_codes.h (macOS virtual key codes and
// Core Graphics flag words). The platform translates them: on Linux Command+V becomes the paste chord of the focused
// window (Control+V; Control+Shift+V or Shift+Insert in terminals), typed on whatever keyboard layout is active.
class KeyEventPoster {
public:
    virtual ~KeyEventPoster() = default;
    // Posts one key event; false when the event could not be created or posted (the paste then fails loudly).
    virtual bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t flags) = 0;
};

// A poster for one paste sequence; nullptr when synthetic events are unavailable (the events are then skipped).
std::unique_ptr<KeyEventPoster> create_key_event_poster();

// The waits of one paste: after the clipboard is set and before the first key, after each key but the last, and
// after the last key. Each platform keeps only the waits its clients were measured to need.
struct PastePauses {
    std::chrono::milliseconds before_keys{0};
    std::array<std::chrono::milliseconds, 3> between_keys{};
    std::chrono::milliseconds after_keys{0};
};
PastePauses paste_pauses();

// How the paste keys are posted, for the log line after a paste ("CoreGraphics Cmd+V paste via HID tap" on macOS).
const char* paste_description();

// What the user does to paste by hand, shown when the text reached the clipboard but the paste keys could not be
// sent ("Press Ctrl+V to paste").
const char* manual_paste_hint();

}  // namespace tarnwick::platform
