// X11 key source: XInput2 raw key events on the root window (Xlib + libXi) for events, the keymap (XCB
// QueryKeymap) for polled state, passive key grabs on a separate XCB connection to keep consumed keys from the focused
// application, and XTest for the synthetic key-up.
// Packages: libx11-dev, libxi-dev, libxtst-dev, libxcb1-dev.
//
// Keysyms are translated into the canonical key vocabulary; X11 has no Fn key, so Right Ctrl raises SecondaryFn
// (as well as Control). Alt_R sets the right-Option device bit, Super_R the right-Command bit.
#include "hotkey/key_codes.h"
#include "platform/headless/headless_key_source.h"
#include "platform/key_source.h"
#include "platform/linux/key_flags_linux.h"
#include "platform/linux/key_source_linux.h"
#include "runtime/logging.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

namespace tarnwick::platform {

namespace {

using hotkey::KeyCode;
using hotkey::KeyFlags;
namespace key = hotkey::key;
namespace flag = hotkey::flag;

constexpr int kNoCode = -1;

// Keysym to canonical (macOS virtual) key code.
const std::unordered_map<KeySym, KeyCode>& keysym_table() {
    static const std::unordered_map<KeySym, KeyCode> table = [] {
        std::unordered_map<KeySym, KeyCode> t;
        const char* letters = "asdfhgzxcv\0bqweryt";  // codes 0..17 in order, 10 is not a letter
        for (KeyCode code = 0; code <= 17; ++code) {
            if (letters[code]) t[XK_a + (letters[code] - 'a')] = code;
        }
        const std::pair<KeySym, KeyCode> rest[] = {
            {XK_o, 31}, {XK_u, 32}, {XK_i, 34}, {XK_p, 35}, {XK_l, 37}, {XK_j, 38}, {XK_k, 40}, {XK_n, 45},
            {XK_m, 46}, {XK_1, 18}, {XK_2, 19}, {XK_3, 20}, {XK_4, 21}, {XK_6, 22}, {XK_5, 23}, {XK_9, 25},
            {XK_7, 26}, {XK_8, 28}, {XK_0, 29}, {XK_F1, 122}, {XK_F2, 120}, {XK_F3, 99}, {XK_F4, 118},
            {XK_F5, 96}, {XK_F6, 97}, {XK_F7, 98}, {XK_F8, 100}, {XK_F9, 101}, {XK_F10, 109}, {XK_F11, 103},
            {XK_F12, 111}, {XK_F13, 105}, {XK_F14, 107}, {XK_F15, 113}, {XK_F16, 106}, {XK_F17, 64},
            {XK_F18, 79}, {XK_F19, 80}, {XK_F20, 90},
            {XK_space, key::Space}, {XK_Return, key::Return}, {XK_Tab, key::Tab}, {XK_ISO_Left_Tab, key::Tab},
            {XK_BackSpace, key::Delete}, {XK_Escape, key::Escape}, {XK_Delete, key::ForwardDelete},
            {XK_Insert, key::Help}, {XK_Home, key::Home}, {XK_End, key::End}, {XK_Prior, key::PageUp},
            {XK_Next, key::PageDown}, {XK_Left, key::LeftArrow}, {XK_Right, key::RightArrow},
            {XK_Down, key::DownArrow}, {XK_Up, key::UpArrow},
            {XK_grave, 50}, {XK_apostrophe, 39}, {XK_equal, 24}, {XK_minus, 27}, {XK_bracketleft, 33},
            {XK_bracketright, 30}, {XK_backslash, 42}, {XK_semicolon, 41}, {XK_comma, 43}, {XK_period, 47},
            {XK_slash, 44},
            {XK_Super_L, key::Command}, {XK_Super_R, key::RightCommand}, {XK_Shift_L, key::Shift},
            {XK_Shift_R, key::RightShift}, {XK_Alt_L, key::Option}, {XK_Meta_L, key::Option},
            {XK_Alt_R, key::RightOption}, {XK_ISO_Level3_Shift, key::RightOption}, {XK_Control_L, key::Control},
            {XK_Control_R, key::RightControl},
            {XK_KP_0, 82}, {XK_KP_Insert, 82}, {XK_KP_1, 83}, {XK_KP_End, 83}, {XK_KP_2, 84}, {XK_KP_Down, 84},
            {XK_KP_3, 85}, {XK_KP_Next, 85}, {XK_KP_4, 86}, {XK_KP_Left, 86}, {XK_KP_5, 87}, {XK_KP_Begin, 87},
            {XK_KP_6, 88}, {XK_KP_Right, 88}, {XK_KP_7, 89}, {XK_KP_Home, 89}, {XK_KP_8, 91}, {XK_KP_Up, 91},
            {XK_KP_9, 92}, {XK_KP_Prior, 92}, {XK_KP_Decimal, 65}, {XK_KP_Delete, 65}, {XK_KP_Multiply, 67},
            {XK_KP_Add, 69}, {XK_KP_Divide, 75}, {XK_KP_Enter, 76}, {XK_KP_Subtract, 78}, {XK_KP_Equal, 81},
        };
        for (const auto& [sym, code] : rest) t[sym] = code;
        return t;
    }();
    return table;
}

using linux_keys::is_keypad_code;
using linux_keys::modifier_flags_of;

bool is_modifier(KeyCode code) { return modifier_flags_of(code) != 0; }

// X keycode <-> canonical code, read once from the server's keyboard mapping.
struct KeyMap {
    std::array<int, 256> canonical{};
    std::unordered_map<KeyCode, std::vector<std::uint8_t>> x_codes;

    void load(xcb_connection_t* conn) {
        canonical.fill(kNoCode);
        const xcb_setup_t* setup = xcb_get_setup(conn);
        const int min = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto cookie = xcb_get_keyboard_mapping(conn, static_cast<xcb_keycode_t>(min), static_cast<std::uint8_t>(count));
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
        if (!reply) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        const auto& table = keysym_table();
        for (int i = 0; i < count; ++i) {
            // The unshifted keysym decides; the shifted one serves keys whose first column is unknown.
            for (int column = 0; column < std::min(per, 2); ++column) {
                const auto found = table.find(syms[i * per + column]);
                if (found == table.end()) continue;
                const int x_code = min + i;
                canonical[static_cast<std::size_t>(x_code)] = found->second;
                x_codes[found->second].push_back(static_cast<std::uint8_t>(x_code));
                break;
            }
        }
        std::free(reply);
    }

    int to_canonical(unsigned x_code) const { return x_code < 256 ? canonical[x_code] : kNoCode; }

    KeyFlags flags_of(const std::bitset<256>& down) const {
        KeyFlags flags = 0;
        for (std::size_t x = 0; x < 256; ++x) {
            if (!down[x] || canonical[x] == kNoCode) continue;
            const auto code = static_cast<KeyCode>(canonical[x]);
            flags |= modifier_flags_of(code);
            if (is_keypad_code(code)) flags |= flag::NumericPad;
        }
        return flags;
    }
};

std::bitset<256> bits_of(const std::uint8_t* keys) {
    std::bitset<256> down;
    for (std::size_t i = 0; i < 256; ++i) down[i] = (keys[i / 8] >> (i % 8)) & 1;
    return down;
}

class X11KeySource final : public KeySource {
public:
    // `conn` carries the grabs (and the grabbed keys' events, which the event thread drains); `query_conn` only the
    // polled keymap. Were the watchdog's keymap replies to arrive on the grab connection, each one (66 a second)
    // would also wake the event thread's poll, which then spins until the asking thread has read its reply.
    X11KeySource(xcb_connection_t* conn, xcb_connection_t* query_conn) : conn_(conn), query_conn_(query_conn) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        keymap_.load(conn_);
    }

    // The source lives for the whole process (the listener never ends); the thread is detached with it.
    ~X11KeySource() override = default;

    bool start_events(KeyEventSink sink) override {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        int opcode = 0, event_base = 0, error_base = 0;
        int major = 2, minor = 2;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) ||
            XIQueryVersion(display, &major, &minor) != Success || (major * 10 + minor) < 22) {
            XCloseDisplay(display);
            return false;
        }
        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(mask_bits)), mask_bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        XSync(display, False);

        char keys[32] = {};
        XQueryKeymap(display, keys);
        std::bitset<256> down = bits_of(reinterpret_cast<const std::uint8_t*>(keys));
        events_running_.store(true);  // from here on only the event thread touches the grabs
        try {
            std::thread([this, display, opcode, down, sink = std::move(sink)]() mutable {
                event_loop(display, opcode, down, sink);
            }).detach();
        } catch (const std::system_error&) {
            events_running_.store(false);
            XCloseDisplay(display);
            return false;
        }
        return true;
    }

    bool is_key_down(std::uint16_t code) override {
        const auto found = keymap_.x_codes.find(code);
        if (found == keymap_.x_codes.end()) return false;
        const std::bitset<256> down = keymap_now();
        for (std::uint8_t x : found->second) {
            if (down[x]) return true;
        }
        return false;
    }

    std::uint64_t current_flags() override { return keymap_.flags_of(keymap_now()); }

    void set_swallowed_keys(std::vector<std::uint16_t> codes) override {
        std::set<std::uint8_t> wanted;
        for (KeyCode code : codes) {
            const auto found = keymap_.x_codes.find(code);
            if (found != keymap_.x_codes.end()) wanted.insert(found->second.begin(), found->second.end());
        }
        {
            std::lock_guard lock(grab_mutex_);
            if (wanted == wanted_grabs_) return;
            wanted_grabs_ = std::move(wanted);
        }
        // Synchronous, so that a key is taken before the caller announces the state that consumes it.
        std::lock_guard apply(apply_mutex_);
        if (!events_running_.load()) {
            // Without the event thread nobody else drains the grabbed keys' events.
            while (xcb_generic_event_t* grabbed = xcb_poll_for_event(conn_)) std::free(grabbed);
        }
        apply_grabs();
    }

    bool post_key_up(std::uint16_t code) override {
        const auto found = keymap_.x_codes.find(code);
        if (found == keymap_.x_codes.end() || found->second.empty()) return false;
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        int a = 0, b = 0, c = 0, d = 0;
        bool posted = false;
        if (XTestQueryExtension(display, &a, &b, &c, &d)) {
            posted = XTestFakeKeyEvent(display, found->second.front(), False, CurrentTime) != 0;
            XSync(display, False);
        }
        XCloseDisplay(display);
        return posted;
    }

private:
    // The keymap, asked of the server at most once per millisecond: the navigation guard alone asks for nine keys.
    std::bitset<256> keymap_now() {
        std::lock_guard lock(keymap_mutex_);
        const auto at = std::chrono::steady_clock::now();
        if (have_keymap_ && at - keymap_at_ < std::chrono::milliseconds(1)) return keymap_cache_;
        xcb_query_keymap_reply_t* reply =
            xcb_query_keymap_reply(query_conn_, xcb_query_keymap(query_conn_), nullptr);
        if (reply) {
            keymap_cache_ = bits_of(reply->keys);
            std::free(reply);
        } else {
            keymap_cache_.reset();  // the connection is gone: nothing reads as down
        }
        keymap_at_ = at;
        have_keymap_ = true;
        return keymap_cache_;
    }

    // Grabs and ungrabs to match the wanted set; apply_mutex_ held.
    void apply_grabs() {
        std::set<std::uint8_t> wanted;
        {
            std::lock_guard lock(grab_mutex_);
            wanted = wanted_grabs_;
        }
        for (std::uint8_t x : held_grabs_) {
            if (!wanted.count(x)) xcb_ungrab_key(conn_, x, root_, XCB_MOD_MASK_ANY);
        }
        for (std::uint8_t x : wanted) {
            if (held_grabs_.count(x)) continue;
            auto cookie = xcb_grab_key_checked(conn_, 0, root_, XCB_MOD_MASK_ANY, x, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
                if (!grab_conflict_reported_) {
                    grab_conflict_reported_ = true;
                    runtime::logger("tarnwick_engine::hotkey")
                        ->warn("Could not take X keycode {} away from other applications (X error {}); another "
                               "client grabs it, so the key also reaches them",
                               x, static_cast<int>(error->error_code));
                }
                std::free(error);
                wanted.erase(x);
                continue;
            }
        }
        xcb_flush(conn_);
        held_grabs_ = std::move(wanted);
    }

    void deliver(const KeyEventSink& sink, unsigned x_code, bool press, std::bitset<256>& down, KeyFlags& flags) {
        if (x_code < 256) down[x_code] = press;
        const int canonical = keymap_.to_canonical(x_code);
        if (canonical == kNoCode) return;
        const auto code = static_cast<KeyCode>(canonical);
        const KeyFlags now_flags = keymap_.flags_of(down);
        if (is_modifier(code)) {
            if (now_flags != flags) {
                flags = now_flags;
                if (sink.flags_changed) sink.flags_changed(flags);
            }
            return;
        }
        flags = now_flags;
        if (press) {
            if (sink.key_down) sink.key_down(code, flags);
        } else {
            if (sink.key_up) sink.key_up(code);
        }
    }

    void event_loop(Display* display, int opcode, std::bitset<256> down, const KeyEventSink& sink) {
        KeyFlags flags = keymap_.flags_of(down);
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {xcb_get_file_descriptor(conn_), POLLIN, 0}};
        for (;;) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                    continue;
                if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                    deliver(sink, static_cast<unsigned>(raw->detail), cookie->evtype == XI_RawKeyPress, down, flags);
                }
                XFreeEventData(display, cookie);
                if (sink.keys_to_swallow) set_swallowed_keys(sink.keys_to_swallow());
            }
            // Key events of the grabbed keys arrive here; taking them is all that swallowing needs.
            while (xcb_generic_event_t* grabbed = xcb_poll_for_event(conn_)) std::free(grabbed);
            if (fds[1].fd >= 0 && xcb_connection_has_error(conn_)) {
                runtime::logger("tarnwick_engine::hotkey")
                    ->warn("Key grab connection to the X server lost; keys can no longer be swallowed");
                fds[1].fd = -1;
            }
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        }
    }

    xcb_connection_t* conn_;
    xcb_connection_t* query_conn_;
    xcb_window_t root_ = 0;
    KeyMap keymap_;
    std::atomic<bool> events_running_{false};

    std::mutex keymap_mutex_;
    bool have_keymap_ = false;
    std::chrono::steady_clock::time_point keymap_at_;
    std::bitset<256> keymap_cache_;

    std::mutex apply_mutex_;
    std::mutex grab_mutex_;
    std::set<std::uint8_t> wanted_grabs_;
    std::set<std::uint8_t> held_grabs_;
    bool grab_conflict_reported_ = false;
};

}  // namespace

std::shared_ptr<KeySource> create_x11_key_source() {
    auto connect = [] {
        xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
        if (conn && xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            return static_cast<xcb_connection_t*>(nullptr);
        }
        return conn;
    };
    xcb_connection_t* conn = connect();
    xcb_connection_t* query_conn = conn ? connect() : nullptr;
    if (!query_conn) {
        if (conn) xcb_disconnect(conn);
        return headless::make_key_source();
    }
    return std::make_shared<X11KeySource>(conn, query_conn);
}

namespace {

KeyInputSupport query_x11_key_input_support() {
    KeyInputSupport support;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return support;
    support.display = true;
    int opcode = 0, event_base = 0, error_base = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
        int major = 2, minor = 2;
        support.raw_events = XIQueryVersion(display, &major, &minor) == Success && (major * 10 + minor) >= 22;
    }
    int a = 0, b = 0, c = 0, d = 0;
    support.synthetic_input = XTestQueryExtension(display, &a, &b, &c, &d) != 0;
    XCloseDisplay(display);
    return support;
}

}  // namespace

// An X server's extensions stay what they are for the server's life, so each display is asked once: the page's
// permission poll asks several times per poll, and every new connection woke the application and the X server.
// A display that cannot be opened yet is asked again next time.
KeyInputSupport x11_key_input_support() {
    static std::mutex mutex;
    static std::unordered_map<std::string, KeyInputSupport> known;
    const char* name = std::getenv("DISPLAY");
    const std::string display = name != nullptr ? name : "";
    std::lock_guard lock(mutex);
    if (const auto it = known.find(display); it != known.end()) return it->second;
    KeyInputSupport support = query_x11_key_input_support();
    if (support.display) known.emplace(display, support);
    return support;
}

}  // namespace tarnwick::platform
