// Delivers dictated text into the focused application: the text goes on the system clipboard, then the paste key
// sequence is synthesised. Blocking (for the platform's paste pauses); called from the processing task.
#pragma once

#include "platform/paste.h"
#include "runtime/error.h"

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace tarnwick::injector {

// Why a paste did not put the text where the user types.
struct PasteError {
    runtime::Error error;
    // The text reached the clipboard and only the paste keys failed: the user can still paste it by hand.
    bool text_on_clipboard = false;
};
using PasteStatus = std::expected<void, PasteError>;

// What becomes of the clipboard after a paste.
enum class ClipboardAfterPaste {
    KeepText,         // the dictated text stays on the clipboard
    RestorePrevious,  // what the clipboard held before is put back a moment after the paste
};

struct TextInjector {
    // Blank text does nothing. Errors: "Failed to initialize system clipboard", "Failed to write to clipboard"
    // (nothing placed), "Failed to post the paste keys" (the text is on the clipboard; no synthetic keys here, or
    // the system refused them).
    // With RestorePrevious, the clipboard's content is read back before the text goes on it and put back
    // restore_delay() after the paste, off this thread, unless another program set the clipboard meanwhile. Nothing
    // is put back when nothing was there before, nor after a failed paste (the user pastes the text by hand).
    static PasteStatus paste_text(const std::string& text,
                                  ClipboardAfterPaste after = ClipboardAfterPaste::KeepText);
    // The same with other waits than the platform's (benchmarks try shorter or longer ones).
    static PasteStatus paste_text(const std::string& text, const platform::PastePauses& pauses,
                                  ClipboardAfterPaste after = ClipboardAfterPaste::KeepText);

    // How long after the paste keys the previous content is put back: the focused application must have read the
    // pasted text by then. Tests shorten it.
    static std::chrono::milliseconds& restore_delay();
    // Blocks until no restore is waiting (the last one done or given up); for tests and tools.
    static void wait_for_restore();

    // The pause function used between steps (the platform's paste_pauses()); tests replace it to record the schedule
    // instead of sleeping.
    static std::function<void(std::chrono::milliseconds)>& pause_function();
};

}  // namespace tarnwick::injector
