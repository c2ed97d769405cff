// Paste: the system clipboard and synthetic key events. One implementation per platform (X11 + XTest on Linux,
// the general pasteboard and Core Graphics events on macOS, nothing headless); tests link a fake.
#pragma once

#include "runtime/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::platform {

// One format of the clipboard's content, as its owner gave it: the format's name (an X11 target such as
// "image/png" or "UTF8_STRING", a MIME type, a pasteboard type), the type the bytes came as (X11 answers a target
// with a property type of its own, "TEXT" as "UTF8_STRING"), the size of one unit of the bytes (X11 properties come
// in 8-, 16- or 32-bit units) and the bytes themselves.
struct ClipboardFormat {
    std::string name;
    std::string type;
    int unit_bits = 8;
    std::string bytes;

    bool operator==(const ClipboardFormat&) const = default;
};

// Everything read back from the clipboard at one moment: one item on X11 and Wayland, where the clipboard holds one
// thing, and as many as the pasteboard holds on macOS (several files copied at once). Empty: nothing was there.
struct ClipboardContent {
    std::vector<std::vector<ClipboardFormat>> items;

    bool empty() const { return items.empty(); }
    bool operator==(const ClipboardContent&) const = default;
};

// A handle to the system clipboard. Any thread; one handle is used by one thread at a time.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Puts UTF-8 text on the clipboard; it stays there after the paste unless restore_if_unchanged puts back what
    // was there before.
    virtual runtime::Status set_text(const std::string& text) = 0;
    // Reads back every format the clipboard holds now, except the ones that only describe the others (the X11
    // TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS); formats the owner refuses or is too slow to give are left out.
    // The base reads nothing: a route that cannot read the clipboard back keeps the dictated text there.
    virtual runtime::Result<ClipboardContent> read_all() { return ClipboardContent{}; }
    // Puts `content` back on the clipboard, but only while it still holds what this handle's set_text put there:
    // false, with nothing changed, once another program has set the clipboard since.
    virtual runtime::Result<bool> restore_if_unchanged(const ClipboardContent& content) {
        (void)content;
        return false;
    }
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
// after the last key; and, before all of them, between the HUD's hiding and the paste, for a HUD that may have taken
// the focus from the user's window while it showed. Each platform keeps only the waits its clients were measured to
// need.
struct PastePauses {
    std::chrono::milliseconds before_keys{0};
    std::array<std::chrono::milliseconds, 3> between_keys{};
    std::chrono::milliseconds after_keys{0};
    std::chrono::milliseconds after_hud_hidden{0};
};
PastePauses paste_pauses();

// How the paste keys are posted, for the log line after a paste ("CoreGraphics Cmd+V paste via HID tap" on macOS).
const char* paste_description();

// What the user does to paste by hand, shown when the text reached the clipboard but the paste keys could not be
// sent ("Press Ctrl+V to paste").
const char* manual_paste_hint();

}  // namespace tarnwick::platform
