// Linux paste: the CLIPBOARD selection owned by a small Xlib owner (its own connection, window and thread, so it
// keeps serving the text after the paste until another client takes the selection), and the paste keys posted with
// the XTEST extension: Control+V, or Control+Shift+V when the focused window belongs to a terminal emulator.
// Packages: libx11-dev, libxtst-dev.
#include "platform/paste.h"

#include "hotkey/key_codes.h"
#include "runtime/logging.h"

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
#include <cctype>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick::platform {

namespace {

// Owns the CLIPBOARD selection. Every Xlib call on its connection happens on its own thread; other threads hand
// it work through a pipe.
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

    runtime::Status set_text(const std::string& text) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        {
            std::lock_guard lock(mutex_);
            pending_text_ = text;
            pending_reply_ = done;
        }
        const char wake = 1;
        if (write(wake_pipe_[1], &wake, 1) != 1) return runtime::fail("clipboard owner thread unreachable");
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !result.get()) {
            return runtime::fail("another client keeps the CLIPBOARD selection");
        }
        return {};
    }

private:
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
                if (event.type == SelectionClear) {
                    std::lock_guard lock(mutex_);
                    text_owned_.clear();
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                char drained[16];
                [[maybe_unused]] ssize_t n = read(wake_pipe_[0], drained, sizeof drained);
                take_ownership();
            }
        }
    }

    void take_ownership() {
        std::string text;
        std::shared_ptr<std::promise<bool>> reply;
        {
            std::lock_guard lock(mutex_);
            reply = std::exchange(pending_reply_, nullptr);
            text = std::move(pending_text_);
            text_owned_ = text;
        }
        if (reply == nullptr) return;
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        const bool owned = XGetSelectionOwner(display_, clipboard_) == window_;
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

        std::string text;
        {
            std::lock_guard lock(mutex_);
            text = text_owned_;
        }
        if (request.target == targets_) {
            const Atom offered[] = {targets_, utf8_, text_plain_utf8_, XA_STRING, text_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), std::size(offered));
            reply.property = property;
        } else if (request.target == utf8_ || request.target == text_plain_utf8_ || request.target == XA_STRING ||
                   request.target == text_) {
            const Atom type = request.target == text_ ? utf8_ : request.target;
            XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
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
    std::string pending_text_;
    std::shared_ptr<std::promise<bool>> pending_reply_;  // shared: the caller may stop waiting first
    std::string text_owned_;
};

class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(SelectionOwner* owner) : owner_(owner) {}
    runtime::Status set_text(const std::string& text) override { return owner_->set_text(text); }

private:
    SelectionOwner* owner_;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The common terminal emulators, by WM_CLASS (class or instance name, lower case). They paste with
// Control+Shift+V; Control+V would reach the shell as a literal control character.
bool is_terminal_class(const std::string& name) {
    static const char* const kTerminals[] = {
        "xterm",     "uxterm",       "gnome-terminal", "gnome-terminal-server", "konsole", "alacritty", "kitty",
        "xfce4-terminal", "terminator", "tilix",      "wezterm",   "org.wezfurlong.wezterm", "foot", "footclient",
        "urxvt",     "rxvt",          "st",             "st-256color",          "lxterminal", "mate-terminal",
        "qterminal", "sakura",        "terminology",    "guake",                "tilda",     "yakuake",
        "cool-retro-term", "eterm",   "org.gnome.console", "kgx", "ptyxis", "org.gnome.ptyxis"};
    const std::string l = lower(name);
    return std::any_of(std::begin(kTerminals), std::end(kTerminals), [&](const char* t) { return l == t; });
}

class XTestPoster final : public KeyEventPoster {
public:
    explicit XTestPoster(Display* display) : display_(display) {}
    ~XTestPoster() override { XCloseDisplay(display_); }

    bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t /*flags*/) override {
        if (key_code == hotkey::key::Command) {
            if (key_down) terminal_ = focused_window_is_terminal();
            const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
            const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
            if (control == 0) return false;
            if (key_down) {
                XTestFakeKeyEvent(display_, control, True, CurrentTime);
                if (terminal_ && shift != 0) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
            } else {
                if (terminal_ && shift != 0) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
                XTestFakeKeyEvent(display_, control, False, CurrentTime);
            }
        } else if (key_code == hotkey::key::V) {
            const KeyCode v = XKeysymToKeycode(display_, XK_v);
            if (v == 0) return false;
            XTestFakeKeyEvent(display_, v, key_down ? True : False, CurrentTime);
        } else {
            return false;
        }
        XFlush(display_);
        return true;
    }

private:
    bool focused_window_is_terminal() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        // The focus may sit on a child of the client window; WM_CLASS lives on the client window.
        for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 16; ++depth) {
            XClassHint hint{};
            if (XGetClassHint(display_, focus, &hint) != 0) {
                const bool terminal = (hint.res_name && is_terminal_class(hint.res_name)) ||
                                      (hint.res_class && is_terminal_class(hint.res_class));
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                return terminal;
            }
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display_, focus, &root, &parent, &children, &count) == 0) return false;
            if (children) XFree(children);
            if (parent == root) return false;
            focus = parent;
        }
        return false;
    }

    Display* display_;
    bool terminal_ = false;
};

}  // namespace

runtime::Result<std::unique_ptr<Clipboard>> open_clipboard() {
    SelectionOwner* owner = SelectionOwner::instance();
    if (owner == nullptr) return runtime::fail("cannot open the X display");
    return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(owner));
}

std::unique_ptr<KeyEventPoster> create_key_event_poster() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<XTestPoster>(display);
}

const char* paste_description() { return "XTest Ctrl+V paste via the XTEST extension"; }

}  // namespace tarnwick::platform
