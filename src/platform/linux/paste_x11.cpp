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
// XESetWireToError, the per-connection error hook, is declared among Xlib's internals, which also define min and max
// as macros: taken back at once.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would clash with runtime::Status
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::platform {

namespace {

using x11::PasteChord;
using x11::PasteRoute;

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::injector"); }

// One target the owner serves: the property type and unit size it is answered with, and the bytes.
// An X error on these private connections names another client's window or atom that went away or never was (a
// requestor that closed before its answer, a TARGETS list with a stale atom): the request is simply lost. Xlib's
// default answer to any error is to end the process, so each connection takes its errors itself. The hook is the
// connection's own, unlike XSetErrorHandler, which is one for the whole process and is GDK's to manage.
Bool lose_request_on_error(Display*, XErrorEvent* error, xError*) {
    runtime::logger("tarnwick_engine::injector")
        ->debug("X error {} on request {} ignored", static_cast<int>(error->error_code),
                static_cast<int>(error->request_code));
    return False;
}

// A connection of our own to the X server for the clipboard or the paste keys; nullptr without a display.
Display* open_private_display() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    for (int code = 1; code < 256; ++code) XESetWireToError(display, code, lose_request_on_error);
    return display;
}

struct ServedTarget {
    Atom target;
    Atom type;
    int unit_bits;
    std::string bytes;
};
using Offer = std::vector<ServedTarget>;

// The largest property one request may carry on this display, in bytes (with BIG-REQUESTS, several megabytes).
std::size_t max_property_bytes(Display* display) {
    long units = XExtendedMaxRequestSize(display);
    if (units == 0) units = XMaxRequestSize(display);
    return static_cast<std::size_t>(units) * 4 - 1024;  // room for the request's own header
}

// How many units of `unit_bits` the bytes hold. Xlib hands 32-bit properties over as arrays of long.
int unit_count(const ServedTarget& served) {
    const std::size_t unit = served.unit_bits == 32 ? sizeof(long) : static_cast<std::size_t>(served.unit_bits / 8);
    return static_cast<int>(served.bytes.size() / unit);
}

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

    // Takes CLIPBOARD with this text. `serial` receives the number of this taking, for restore_if_serial.
    runtime::Status set_text(const std::string& text, std::uint64_t& serial) {
        Request work;
        work.text = text;
        auto taken = request(std::move(work), "another client keeps the CLIPBOARD selection");
        if (!taken) return std::unexpected(taken.error());
        serial = *taken;
        return {};
    }

    // Takes PRIMARY as well, with the text CLIPBOARD holds now.
    runtime::Status copy_clipboard_to_primary() {
        Request work;
        work.kind = Request::Kind::PrimaryFromClipboard;
        auto taken = request(std::move(work), "another client keeps the PRIMARY selection");
        if (!taken) return std::unexpected(taken.error());
        return {};
    }

    // Serves `content` on CLIPBOARD instead of the text of taking `serial`, if we still own CLIPBOARD since then;
    // false when another client has taken it (or a newer text of ours replaced it).
    runtime::Result<bool> restore_if_serial(std::uint64_t serial, const ClipboardContent& content) {
        Request work;
        work.kind = Request::Kind::Restore;
        work.serial = serial;
        work.content = content;
        auto restored = request(std::move(work), "the clipboard owner did not answer");
        if (!restored) return std::unexpected(restored.error());
        return *restored != 0;
    }

private:
    struct Request {
        enum class Kind { Clipboard, PrimaryFromClipboard, Restore };
        Kind kind = Kind::Clipboard;
        std::string text;
        std::uint64_t serial = 0;
        ClipboardContent content;
    };

    // Hands the work to the owner thread and waits for its answer: 0 for a refusal, else the work's result.
    runtime::Result<std::uint64_t> request(Request work, const char* refused) {
        const bool is_restore = work.kind == Request::Kind::Restore;  // a restore's 0 is an answer, not a refusal
        auto done = std::make_shared<std::promise<std::uint64_t>>();
        auto result = done->get_future();
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(work);
            pending_reply_ = done;
        }
        const char wake = 1;
        if (write(wake_pipe_[1], &wake, 1) != 1) return runtime::fail("clipboard owner thread unreachable");
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return runtime::fail(refused);
        const std::uint64_t answer = result.get();
        if (answer == 0 && !is_restore) return runtime::fail(refused);
        return answer;
    }

    bool start() {
        display_ = open_private_display();
        if (display_ == nullptr) return false;
        if (pipe(wake_pipe_) != 0) return false;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        text_plain_utf8_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
        text_ = XInternAtom(display_, "TEXT", False);
        max_property_bytes_ = max_property_bytes(display_);
        XFlush(display_);
        std::thread([this] { run(); }).detach();
        return true;
    }

    void run() {
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0}, pollfd{wake_pipe_[0], POLLIN, 0}};
        for (;;) {
            handle_events();
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                char drained[16];
                [[maybe_unused]] ssize_t n = read(wake_pipe_[0], drained, sizeof drained);
                do_pending_work();
            }
        }
    }

    void handle_events() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
            if (event.type == SelectionClear) forget(event.xselectionclear.selection);
        }
    }

    // Another client took the selection: its content is no longer ours to serve.
    void forget(Atom selection) {
        std::lock_guard lock(mutex_);
        if (selection == clipboard_) clipboard_offer_.reset();
        if (selection == XA_PRIMARY) primary_offer_.reset();
    }

    Offer text_offer(const std::string& text) const {
        return {{utf8_, utf8_, 8, text},
                {text_plain_utf8_, text_plain_utf8_, 8, text},
                {XA_STRING, XA_STRING, 8, text},
                {text_, utf8_, 8, text}};
    }

    // The saved formats as this display's atoms; a format too large for one property is left out (a requestor
    // would get nothing from it anyway).
    Offer offer_of(const ClipboardContent& content) const {
        Offer offer;
        if (content.empty()) return offer;
        for (const ClipboardFormat& format : content.items.front()) {
            if (format.bytes.size() > max_property_bytes_) continue;
            if (format.unit_bits != 8 && format.unit_bits != 16 && format.unit_bits != 32) continue;
            if (format.name.empty() || format.type.empty()) continue;  // no atom has an empty name
            offer.push_back({XInternAtom(display_, format.name.c_str(), False),
                             XInternAtom(display_, format.type.c_str(), False), format.unit_bits, format.bytes});
        }
        return offer;
    }

    void do_pending_work() {
        std::optional<Request> work;
        std::shared_ptr<std::promise<std::uint64_t>> reply;
        {
            std::lock_guard lock(mutex_);
            reply = std::exchange(pending_reply_, nullptr);
            work = std::exchange(pending_, std::nullopt);
        }
        if (!work || reply == nullptr) return;
        switch (work->kind) {
            case Request::Kind::Clipboard: reply->set_value(take(clipboard_, text_offer(work->text))); break;
            case Request::Kind::PrimaryFromClipboard: {
                Offer copy;
                {
                    std::lock_guard lock(mutex_);
                    copy = clipboard_offer_.value_or(text_offer(""));
                }
                reply->set_value(take(XA_PRIMARY, std::move(copy)));
                break;
            }
            case Request::Kind::Restore: reply->set_value(restore(work->serial, work->content) ? 1 : 0); break;
        }
    }

    // Takes `selection` with `offer`: the number of this taking, or 0 when the server gave it to someone else.
    std::uint64_t take(Atom selection, Offer offer) {
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(mutex_);
            (selection == clipboard_ ? clipboard_offer_ : primary_offer_) = std::move(offer);
            if (selection == clipboard_) serial = ++clipboard_serial_;
        }
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        const bool owned = XGetSelectionOwner(display_, selection) == window_;
        XFlush(display_);
        if (!owned) return 0;
        return selection == clipboard_ ? serial : 1;
    }

    // Puts the saved content on CLIPBOARD if the text of taking `serial` is still what it holds. The server is
    // grabbed between the look at the owner and the new taking, so no other client can set the clipboard in
    // between and have its content overwritten with older content.
    bool restore(std::uint64_t serial, const ClipboardContent& content) {
        handle_events();  // a SelectionClear already queued must count
        {
            std::lock_guard lock(mutex_);
            if (serial != clipboard_serial_ || !clipboard_offer_) return false;
        }
        Offer offer = offer_of(content);
        if (offer.empty()) return false;
        XGrabServer(display_);
        const bool still_ours = XGetSelectionOwner(display_, clipboard_) == window_;
        if (still_ours) {
            {
                std::lock_guard lock(mutex_);
                clipboard_offer_ = std::move(offer);
                ++clipboard_serial_;
            }
            // Taken anew, so that clipboard managers and clients that cache the content hear of the change.
            XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        }
        XUngrabServer(display_);
        XFlush(display_);
        return still_ours;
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

        std::optional<Offer> offer;
        {
            std::lock_guard lock(mutex_);
            offer = request.selection == XA_PRIMARY ? primary_offer_ : clipboard_offer_;
        }
        if (!offer) {
            // Not ours any more: refuse (property None) rather than hand out an empty text.
        } else if (request.target == targets_) {
            std::vector<Atom> offered{targets_};
            for (const ServedTarget& served : *offer) offered.push_back(served.target);
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
            reply.property = property;
        } else {
            auto served = std::find_if(offer->begin(), offer->end(),
                                       [&](const ServedTarget& s) { return s.target == request.target; });
            if (served != offer->end()) {
                XChangeProperty(display_, request.requestor, property, served->type, served->unit_bits,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(served->bytes.data()),
                                unit_count(*served));
                reply.property = property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_plain_utf8_ = 0, text_ = 0;
    std::size_t max_property_bytes_ = 0;
    int wake_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::optional<Request> pending_;
    std::shared_ptr<std::promise<std::uint64_t>> pending_reply_;  // shared: the caller may stop waiting first
    std::optional<Offer> clipboard_offer_;  // empty once another client owns CLIPBOARD
    std::optional<Offer> primary_offer_;
    std::uint64_t clipboard_serial_ = 0;  // counts our takings of CLIPBOARD, restores included
};

// Reads the CLIPBOARD selection back as another client would, on a connection and window of its own: the owner's
// TARGETS, then each target in turn (INCR transfers included, for large images).
class SelectionReader {
public:
    // The meta targets describe or act on the selection; they are no content to put back.
    static constexpr const char* kMetaTargets[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                                   "INSERT_SELECTION", "INSERT_PROPERTY"};
    // A well-behaved owner answers in milliseconds; one that does not is skipped rather than delay the paste.
    static constexpr auto kTargetDeadline = std::chrono::milliseconds(500);
    static constexpr auto kWholeDeadline = std::chrono::seconds(2);
    // Beyond this the content is not kept (a huge image copied from an editor would sit in memory).
    static constexpr std::size_t kMaxBytes = 64u << 20;

    ~SelectionReader() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    runtime::Result<ClipboardContent> read_all() {
        display_ = open_private_display();
        if (display_ == nullptr) return runtime::fail("cannot open the X display");
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        property_ = XInternAtom(display_, "TARNWICK_SAVED_CLIPBOARD", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attributes);
        whole_deadline_ = std::chrono::steady_clock::now() + kWholeDeadline;
        if (XGetSelectionOwner(display_, clipboard_) == None) return ClipboardContent{};

        auto listed = convert(XInternAtom(display_, "TARGETS", False));
        if (!listed || listed->unit_bits != 32) return ClipboardContent{};
        std::vector<ClipboardFormat> formats;
        std::size_t total = 0;
        const auto* atoms = reinterpret_cast<const long*>(listed->bytes.data());
        const std::size_t count = listed->bytes.size() / sizeof(long);
        for (std::size_t i = 0; i < count; ++i) {
            const Atom target = static_cast<Atom>(atoms[i]);
            const std::string name = atom_name(target);
            if (name.empty() || is_meta(name) || already_read(formats, name)) continue;
            auto format = convert(target);
            if (!format) continue;
            total += format->bytes.size();
            if (total > kMaxBytes) return runtime::fail("the clipboard holds more than Tarnwick keeps");
            format->name = name;
            formats.push_back(std::move(*format));
        }
        ClipboardContent content;
        if (!formats.empty()) content.items.push_back(std::move(formats));
        return content;
    }

private:
    static bool is_meta(const std::string& name) {
        return std::any_of(std::begin(kMetaTargets), std::end(kMetaTargets),
                           [&](const char* meta) { return name == meta; });
    }
    static bool already_read(const std::vector<ClipboardFormat>& formats, const std::string& name) {
        return std::any_of(formats.begin(), formats.end(), [&](const ClipboardFormat& f) { return f.name == name; });
    }

    std::string atom_name(Atom atom) {
        char* name = XGetAtomName(display_, atom);
        if (name == nullptr) return {};
        std::string copy = name;
        XFree(name);
        return copy;
    }

    // Waits for an event of `type` on our window until `deadline`; false on time out.
    bool wait_for(int type, XEvent& event, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (event.type == type && event.xany.window == window_) {
                    if (type != PropertyNotify) return true;
                    if (event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue) return true;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            const auto until = std::min(deadline, whole_deadline_);
            if (now >= until) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            poll(&fd, 1, static_cast<int>(wait.count()) + 1);
        }
    }

    // The property's whole value, deleted after reading (which, during INCR, asks the owner for the next piece).
    std::optional<ClipboardFormat> take_property() {
        ClipboardFormat format;
        Atom type = None;
        int unit_bits = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                               &unit_bits, &count, &remaining, &data) != Success) {
            return std::nullopt;
        }
        if (type == None) {  // no property: the owner wrote nothing after all
            if (data != nullptr) XFree(data);
            return std::nullopt;
        }
        const std::size_t unit = unit_bits == 32 ? sizeof(long) : static_cast<std::size_t>(unit_bits / 8);
        if (data != nullptr) {
            format.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
            XFree(data);
        }
        format.type = atom_name(type);
        format.unit_bits = unit_bits;
        return format;
    }

    // Asks the owner for `target`: its bytes, or nothing when it refuses or does not answer in time.
    std::optional<ClipboardFormat> convert(Atom target) {
        const auto deadline = std::chrono::steady_clock::now() + kTargetDeadline;
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
        XFlush(display_);
        XEvent event;
        if (!wait_for(SelectionNotify, event, deadline) || event.xselection.property == None) return std::nullopt;
        Atom type = None;
        int unit_bits = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, 0, False, AnyPropertyType, &type, &unit_bits,
                               &count, &remaining, &data) == Success && data != nullptr) {
            XFree(data);
        }
        if (type != incr_) return take_property();
        return read_incr(deadline);
    }

    // An INCR transfer: deleting the property asks for the next piece; an empty piece ends it.
    std::optional<ClipboardFormat> read_incr(std::chrono::steady_clock::time_point deadline) {
        XDeleteProperty(display_, window_, property_);
        XFlush(display_);
        ClipboardFormat whole;
        for (;;) {
            XEvent event;
            // Each piece gets its own wait: a large image comes in many.
            if (!wait_for(PropertyNotify, event, std::max(deadline, std::chrono::steady_clock::now() +
                                                                         kTargetDeadline))) {
                return std::nullopt;
            }
            auto piece = take_property();
            XFlush(display_);
            if (!piece) return std::nullopt;
            if (piece->bytes.empty()) return whole;
            whole.type = piece->type;
            whole.unit_bits = piece->unit_bits;
            whole.bytes += piece->bytes;
            if (whole.bytes.size() > kMaxBytes) return std::nullopt;
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, property_ = 0, incr_ = 0;
    std::chrono::steady_clock::time_point whole_deadline_;
};

class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(SelectionOwner* owner) : owner_(owner) {}
    runtime::Status set_text(const std::string& text) override { return owner_->set_text(text, serial_); }
    runtime::Result<ClipboardContent> read_all() override { return SelectionReader().read_all(); }
    runtime::Result<bool> restore_if_unchanged(const ClipboardContent& content) override {
        if (serial_ == 0) return false;
        return owner_->restore_if_serial(serial_, content);
    }

private:
    SelectionOwner* owner_;
    std::uint64_t serial_ = 0;  // the owner's taking of CLIPBOARD for this handle's text; 0 before set_text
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
            if (Display* display = open_private_display()) {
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
    Display* display = open_private_display();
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
