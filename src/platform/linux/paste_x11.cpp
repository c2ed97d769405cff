// Linux paste: the CLIPBOARD selection (and PRIMARY, for terminals that paste only that) owned by a small Xlib owner
// (its own connection, window and thread, so it keeps serving the text after the paste until another client takes
// the selection), and the paste keys posted with the XTEST extension. The chord depends on the focused window's
// class (paste_routes_x11.cpp); the letter key is found in the keyboard group active now, or borrowed for the paste
// when the layout has no Latin letters.
// Packages: libx11-dev, libxtst-dev.
#include "platform/paste.h"

#include "hotkey/key_codes.h"
#include "platform/linux/paste_routes_x11.h"
#include "runtime/logging.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would clash with runtime::Status
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnwick::platform {

namespace {

using x11::PasteChord;
using x11::PasteRoute;

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::injector"); }

// Owns the CLIPBOARD selection, and PRIMARY when a paste asks for it. Every Xlib call on its connection happens on
// its own thread; other threads hand it work through a pipe.
class SelectionOwner {
public:
    static SelectionOwner* instance() {
        static std::mutex mutex;
        static SelectionOwner* owner = nullptr;
        std::lock_guard lock(mutex);
        if (owner == nullptr) {
            auto* created = new SelectionOwner();  // lives for the whole process: it serves the text after a paste
            if (!created->start()) {
                delete created;
                return nullptr;
            }
            owner = created;
        }
        return owner;
    }

    // Takes CLIPBOARD with this text.
    runtime::Status set_text(const std::string& text) {
        return request({Request::Kind::Clipboard, text}, "another client keeps the CLIPBOARD selection");
    }

    // Takes PRIMARY as well, with the text CLIPBOARD holds now.
    runtime::Status copy_clipboard_to_primary() {
        return request({Request::Kind::PrimaryFromClipboard, {}}, "another client keeps the PRIMARY selection");
    }

private:
    struct Request {
        enum class Kind { Clipboard, PrimaryFromClipboard } kind;
        std::string text;
    };

    runtime::Status request(Request work, const char* refused) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(work);
            pending_reply_ = done;
        }
        const char wake = 1;
        if (write(wake_pipe_[1], &wake, 1) != 1) return runtime::fail("clipboard owner thread unreachable");
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !result.get()) {
            return runtime::fail(refused);
        }
        return {};
    }

    bool start() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return false;
        if (pipe(wake_pipe_) != 0) return false;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        text_plain_utf8_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
        text_ = XInternAtom(display_, "TEXT", False);
        XFlush(display_);
        std::thread([this] { run(); }).detach();
        return true;
    }

    void run() {
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0}, pollfd{wake_pipe_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == SelectionClear) forget(event.xselectionclear.selection);
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                char drained[16];
                [[maybe_unused]] ssize_t n = read(wake_pipe_[0], drained, sizeof drained);
                take_ownership();
            }
        }
    }

    // Another client took the selection: its text is no longer ours to serve.
    void forget(Atom selection) {
        std::lock_guard lock(mutex_);
        if (selection == clipboard_) clipboard_text_.reset();
        if (selection == XA_PRIMARY) primary_text_.reset();
    }

    void take_ownership() {
        std::optional<Request> work;
        std::shared_ptr<std::promise<bool>> reply;
        Atom selection = clipboard_;
        {
            std::lock_guard lock(mutex_);
            reply = std::exchange(pending_reply_, nullptr);
            work = std::exchange(pending_, std::nullopt);
            if (!work) return;
            if (work->kind == Request::Kind::Clipboard) {
                clipboard_text_ = std::move(work->text);
            } else {
                selection = XA_PRIMARY;
                primary_text_ = clipboard_text_.value_or("");
            }
        }
        if (reply == nullptr) return;
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        const bool owned = XGetSelectionOwner(display_, selection) == window_;
        XFlush(display_);
        reply->set_value(owned);
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Old clients send no property: the target is then the property name.
        const Atom property = request.property == None ? request.target : request.property;
        reply.property = None;

        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            text = request.selection == XA_PRIMARY ? primary_text_ : clipboard_text_;
        }
        if (!text) {
            // Not ours any more: refuse (property None) rather than hand out an empty text.
        } else if (request.target == targets_) {
            const Atom offered[] = {targets_, utf8_, text_plain_utf8_, XA_STRING, text_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), std::size(offered));
            reply.property = property;
        } else if (request.target == utf8_ || request.target == text_plain_utf8_ || request.target == XA_STRING ||
                   request.target == text_) {
            const Atom type = request.target == text_ ? utf8_ : request.target;
            XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
            reply.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_plain_utf8_ = 0, text_ = 0;
    int wake_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::optional<Request> pending_;
    std::shared_ptr<std::promise<bool>> pending_reply_;  // shared: the caller may stop waiting first
    std::optional<std::string> clipboard_text_;  // empty once another client owns CLIPBOARD
    std::optional<std::string> primary_text_;
};

class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(SelectionOwner* owner) : owner_(owner) {}
    runtime::Status set_text(const std::string& text) override { return owner_->set_text(text); }

private:
    SelectionOwner* owner_;
};

// The paste route of the focused window, found by the WM_CLASS of its client window.
PasteRoute route_for_focused_window(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // The focus may sit on a child of the client window; WM_CLASS lives on the client window.
    for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 16; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(display, focus, &hint) != 0) {
            const PasteRoute route = x11::paste_route_for_class(hint.res_name ? hint.res_name : "",
                                                                hint.res_class ? hint.res_class : "");
            log()->info("⌨️ Paste into window class {}: {}", hint.res_class ? hint.res_class : "?",
                        x11::chord_name(route.chord));
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            return route;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) break;
        if (children) XFree(children);
        if (parent == root) break;
        focus = parent;
    }
    return {};
}

// The keycode that types `keysym` (unshifted) in the keyboard group active now, or 0. Applications read a key
// through the active group, so with a Russian or Arabic group active the Latin V key no longer types "v".
KeyCode keycode_in_active_group(Display* display, KeySym keysym) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return XKeysymToKeycode(display, keysym);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    const unsigned int group_only = XkbBuildCoreState(0, state.group);
    for (int code = min_code; code <= max_code; ++code) {
        unsigned int consumed = 0;
        KeySym typed = NoSymbol;
        if (XkbLookupKeySym(display, static_cast<KeyCode>(code), group_only, &consumed, &typed) && typed == keysym) {
            return static_cast<KeyCode>(code);
        }
    }
    return 0;
}

// The keycode of the key at a place on the keyboard, by its XKB key name ("AB04": the fourth key of the bottom
// letter row, V on a QWERTY keyboard), whatever the layout types there; 0 when the keymap names none.
KeyCode keycode_at_position(Display* display, const char* key_name) {
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard == nullptr) return 0;
    KeyCode found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names && keyboard->names->keys) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
            if (std::strncmp(keyboard->names->keys[code].name, key_name, XkbKeyNameLength) == 0) {
                found = static_cast<KeyCode>(code);
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

// A keycode with no symbols at all, free to carry a letter for a moment; 0 when the keymap has none.
KeyCode unused_keycode(Display* display) {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (symbols == nullptr) return 0;
    KeyCode found = 0;
    // From the top: the high keycodes are the ones no physical keyboard sends.
    for (int code = max_code; code >= min_code && found == 0; --code) {
        const KeySym* row = symbols + (code - min_code) * per_code;
        if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; })) found = static_cast<KeyCode>(code);
    }
    XFree(symbols);
    return found;
}

bool keycode_carries(Display* display, KeyCode code, KeySym keysym) {
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(display, code, 1, &per_code);
    if (symbols == nullptr) return false;
    const bool carries = per_code > 0 && symbols[0] == keysym;
    XFree(symbols);
    return carries;
}

void map_keycode(Display* display, KeyCode code, KeySym lower, KeySym upper) {
    KeySym row[] = {lower, upper};
    XChangeKeyboardMapping(display, code, 2, row, 1);
    // The mapping change reaches every client before the key events that follow it on this connection.
    XSync(display, False);
}

// A spare keycode lent the letter "v" when the active layout has no key for it, shared by the pastes of this
// process. It is given back a while after the last paste, not at once: a client reads a changed keymap only when it
// next looks a key up, so a client still busy with the paste must find the letter in place.
class BorrowedLetterV {
public:
    static constexpr std::chrono::seconds kKeepAfterPaste{2};

    // The keycode that types "v" for this paste, lending a spare one if need be; 0 when there is none.
    static KeyCode acquire(Display* display) {
        std::lock_guard lock(mutex_);
        ++generation_;
        // Still lent, and not wiped by a layout change since: keep using it (the layout's own keys stay as they are).
        if (code_ != 0 && keycode_carries(display, code_, XK_v)) return code_;
        code_ = 0;
        if (KeyCode own = keycode_in_active_group(display, XK_v); own != 0) return own;
        const KeyCode spare = unused_keycode(display);
        if (spare == 0) return 0;
        map_keycode(display, spare, XK_v, XK_V);
        code_ = spare;
        return spare;
    }

    // Gives the spare keycode back after kKeepAfterPaste, unless another paste has used it meanwhile.
    static void release_later() {
        std::lock_guard lock(mutex_);
        if (code_ == 0) return;
        const unsigned int generation = generation_;
        std::thread([generation] {
            std::this_thread::sleep_for(kKeepAfterPaste);
            std::lock_guard later(mutex_);
            if (generation != generation_ || code_ == 0) return;
            if (Display* display = XOpenDisplay(nullptr)) {
                if (keycode_carries(display, code_, XK_v)) map_keycode(display, code_, NoSymbol, NoSymbol);
                XCloseDisplay(display);
            }
            code_ = 0;
        }).detach();
    }

private:
    static inline std::mutex mutex_;
    static inline KeyCode code_ = 0;
    static inline unsigned int generation_ = 0;
};

// Posts the paste chord of the focused window. Command stands for the chord's modifiers, V for its key.
class XTestPoster final : public KeyEventPoster {
public:
    explicit XTestPoster(Display* display) : display_(display) {}
    ~XTestPoster() override {
        BorrowedLetterV::release_later();
        XCloseDisplay(display_);
    }

    bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t /*flags*/) override {
        bool posted = false;
        if (key_code == hotkey::key::Command) {
            if (key_down && !choose_chord()) return false;
            posted = post_modifiers(key_down);
        } else if (key_code == hotkey::key::V) {
            posted = paste_key_ != 0;
            if (posted) XTestFakeKeyEvent(display_, paste_key_, key_down ? True : False, CurrentTime);
        }
        XFlush(display_);
        return posted;
    }

private:
    // Decides the chord for the focused window and finds its keys; false when a key cannot be typed.
    bool choose_chord() {
        route_ = route_for_focused_window(display_);
        if (route_.set_primary) {
            SelectionOwner* owner = SelectionOwner::instance();
            if (owner == nullptr) return false;
            if (auto primary = owner->copy_clipboard_to_primary(); !primary) {
                log()->warn("PRIMARY selection not taken: {}", primary.error().debug());
                return false;
            }
        }
        control_ = XKeysymToKeycode(display_, XK_Control_L);
        shift_ = XKeysymToKeycode(display_, XK_Shift_L);
        paste_key_ = route_.chord == PasteChord::ShiftInsert ? XKeysymToKeycode(display_, XK_Insert)
                     : route_.letter_by_position                ? letter_v_position_key()
                                                                : letter_v_key();
        const bool needs_control = route_.chord != PasteChord::ShiftInsert;
        const bool needs_shift = route_.chord != PasteChord::ControlV;
        return paste_key_ != 0 && (!needs_control || control_ != 0) && (!needs_shift || shift_ != 0);
    }

    // The key that types "v" now; on a layout without it (a single "ru", "ara", "gr" or "il" layout, or a Latin
    // group that is not the active one) a spare keycode carries the letter for the paste.
    KeyCode letter_v_key() {
        const KeyCode code = BorrowedLetterV::acquire(display_);
        if (code == 0) log()->warn("No key types \"v\" on this keyboard layout and no spare keycode is free to carry it");
        return code;
    }

    // The key that types "v" now, or else the key at the V position of the keyboard.
    KeyCode letter_v_position_key() {
        if (KeyCode own = keycode_in_active_group(display_, XK_v); own != 0) return own;
        const KeyCode placed = keycode_at_position(display_, "AB04");
        if (placed == 0) log()->warn("The keyboard map names no key at the V position");
        return placed;
    }

    // Presses the chord's modifiers in order (Control before Shift) and releases them in reverse.
    bool post_modifiers(bool down) {
        if (paste_key_ == 0) return false;
        const bool control = route_.chord != PasteChord::ShiftInsert;
        const bool shift = route_.chord != PasteChord::ControlV;
        if (down) {
            if (control) XTestFakeKeyEvent(display_, control_, True, CurrentTime);
            if (shift) XTestFakeKeyEvent(display_, shift_, True, CurrentTime);
        } else {
            if (shift) XTestFakeKeyEvent(display_, shift_, False, CurrentTime);
            if (control) XTestFakeKeyEvent(display_, control_, False, CurrentTime);
        }
        return true;
    }

    Display* display_;
    PasteRoute route_;
    KeyCode control_ = 0, shift_ = 0, paste_key_ = 0;
};

}  // namespace

runtime::Result<std::unique_ptr<Clipboard>> open_x11_clipboard() {
    SelectionOwner* owner = SelectionOwner::instance();
    if (owner == nullptr) return runtime::fail("cannot open the X display");
    return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(owner));
}

std::unique_ptr<KeyEventPoster> create_x11_key_event_poster() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<XTestPoster>(display);
}

const char* x11_paste_description() { return "XTest Ctrl+V paste via the XTEST extension"; }

const char* manual_paste_hint() { return "Press Ctrl+V to paste"; }

}  // namespace tarnwick::platform
