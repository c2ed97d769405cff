// The Wayland paste routes that run a tool of the desktop: the clipboard through wl-copy (wl-clipboard) and the
// paste chord through wtype (the virtual-keyboard protocol). Both are run through the process module, the text on
// wl-copy's standard input, never on a command line. Blocking; any thread.
#pragma once

#include "platform/paste.h"

#include <string>

namespace tarnwick::platform::wayland {

// The full path of `program` on PATH, or "" when it is not installed.
std::string find_on_path(const std::string& program);

// A clipboard served by a wl-copy process of its own (it forks and serves the text until another client takes the
// selection), through the data-control protocol that wlroots compositors and KWin offer.
std::unique_ptr<Clipboard> make_wl_copy_clipboard();

// Whether wtype can create a virtual keyboard here: it fails at once when the compositor lacks the protocol.
runtime::Status probe_wtype();

// The whole paste chord (Control+V, or Control+Shift+V) from one wtype run, so one virtual device carries every key
// and no modifier is left held between runs.
runtime::Status wtype_paste_chord(bool with_shift);

}  // namespace tarnwick::platform::wayland
