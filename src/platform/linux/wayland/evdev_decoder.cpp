// Keyboard devices (evdev): decoding of input_event records into canonical key events. Kernel headers only.
#include "platform/linux/wayland/evdev_decoder.h"
#include "platform/linux/key_flags_linux.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick::platform::wayland {

namespace {

using hotkey::KeyCode;
using hotkey::KeyFlags;
namespace key = hotkey::key;
namespace flag = hotkey::flag;

// The marker for a Linux code with no canonical key. build_table fills every slot with it first,
// and canonical_key turns it into nullopt.
constexpr int kNoCode = -1;

// The table is indexed directly by Linux key code, with KEY_CNT slots. Only the listed pairs
// replace kNoCode, so any kernel key missing from the list stays unmapped.
std::array<int, KEY_CNT> build_table() {
    std::array<int, KEY_CNT> t{};
    t.fill(kNoCode);
    const std::pair<unsigned, int> entries[] = {
        {KEY_A, 0}, {KEY_S, 1}, {KEY_D, 2}, {KEY_F, 3}, {KEY_H, 4}, {KEY_G, 5}, {KEY_Z, 6}, {KEY_X, 7},
        {KEY_C, 8}, {KEY_V, 9}, {KEY_B, 11}, {KEY_Q, 12}, {KEY_W, 13}, {KEY_E, 14}, {KEY_R, 15}, {KEY_Y, 16},
        {KEY_T, 17}, {KEY_O, 31}, {KEY_U, 32}, {KEY_I, 34}, {KEY_P, 35}, {KEY_L, 37}, {KEY_J, 38}, {KEY_K, 40},
        {KEY_N, 45}, {KEY_M, 46},
        {KEY_1, 18}, {KEY_2, 19}, {KEY_3, 20}, {KEY_4, 21}, {KEY_6, 22}, {KEY_5, 23}, {KEY_9, 25}, {KEY_7, 26},
        {KEY_8, 28}, {KEY_0, 29},
        {KEY_F1, 122}, {KEY_F2, 120}, {KEY_F3, 99}, {KEY_F4, 118}, {KEY_F5, 96}, {KEY_F6, 97}, {KEY_F7, 98},
        {KEY_F8, 100}, {KEY_F9, 101}, {KEY_F10, 109}, {KEY_F11, 103}, {KEY_F12, 111}, {KEY_F13, 105},
        {KEY_F14, 107}, {KEY_F15, 113}, {KEY_F16, 106}, {KEY_F17, 64}, {KEY_F18, 79}, {KEY_F19, 80},
        {KEY_F20, 90},
        {KEY_SPACE, key::Space}, {KEY_ENTER, key::Return}, {KEY_TAB, key::Tab}, {KEY_BACKSPACE, key::Delete},
        {KEY_ESC, key::Escape}, {KEY_DELETE, key::ForwardDelete}, {KEY_INSERT, key::Help}, {KEY_HOME, key::Home},
        {KEY_END, key::End}, {KEY_PAGEUP, key::PageUp}, {KEY_PAGEDOWN, key::PageDown},
        {KEY_LEFT, key::LeftArrow}, {KEY_RIGHT, key::RightArrow}, {KEY_DOWN, key::DownArrow},
        {KEY_UP, key::UpArrow}, {KEY_CAPSLOCK, key::CapsLock},
        {KEY_GRAVE, 50}, {KEY_APOSTROPHE, 39}, {KEY_EQUAL, 24}, {KEY_MINUS, 27}, {KEY_LEFTBRACE, 33},
        {KEY_RIGHTBRACE, 30}, {KEY_BACKSLASH, 42}, {KEY_SEMICOLON, 41}, {KEY_COMMA, 43}, {KEY_DOT, 47},
        {KEY_SLASH, 44},
        {KEY_LEFTMETA, key::Command}, {KEY_RIGHTMETA, key::RightCommand}, {KEY_LEFTSHIFT, key::Shift},
        {KEY_RIGHTSHIFT, key::RightShift}, {KEY_LEFTALT, key::Option}, {KEY_RIGHTALT, key::RightOption},
        {KEY_LEFTCTRL, key::Control}, {KEY_RIGHTCTRL, key::RightControl},
        {KEY_KP0, 82}, {KEY_KP1, 83}, {KEY_KP2, 84}, {KEY_KP3, 85}, {KEY_KP4, 86}, {KEY_KP5, 87}, {KEY_KP6, 88},
        {KEY_KP7, 89}, {KEY_KP8, 91}, {KEY_KP9, 92}, {KEY_KPDOT, 65}, {KEY_KPASTERISK, 67}, {KEY_KPPLUS, 69},
        {KEY_KPSLASH, 75}, {KEY_KPENTER, 76}, {KEY_KPMINUS, 78}, {KEY_KPEQUAL, 81},
    };
    // Each pair writes its canonical code at the slot of its Linux code. KEY_ constants are all
    // below KEY_CNT, so no write leaves the array.
    for (const auto& [linux_code, code] : entries) t[linux_code] = code;
    return t;
}

using linux_keys::is_keypad_code;
using linux_keys::modifier_flags_of;

}  // namespace

std::optional<KeyCode> canonical_key(unsigned linux_code) {
    // A function-local static is built once, on the first call, with initialization that is safe
    // across threads. Every caller then shares the one table.
    static const std::array<int, KEY_CNT> table = build_table();
    // The bounds check comes first. record.code is 16 bits wide and can exceed KEY_CNT, and such a
    // code must never index past the table.
    if (linux_code >= table.size() || table[linux_code] == kNoCode) return std::nullopt;
    return static_cast<KeyCode>(table[linux_code]);
}

EvdevKeyboards::EvdevKeyboards(KeyEventSink sink) : sink_(std::move(sink)) {}

void EvdevKeyboards::set_sink(KeyEventSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// The device's own bit changes even for unmapped keys, so it keeps mirroring the hardware. A
// repeated state returns before the count is touched, so counts cannot drift. Example: two
// keyboards press Shift, giving counts 1 (Change down) and 2 (none). Two releases give 1 (none)
// and 0 (Change up).
std::optional<EvdevKeyboards::Change> EvdevKeyboards::set_key(Device& device, unsigned linux_code, bool down) {
    if (linux_code >= KEY_CNT || device.down[linux_code] == down) return std::nullopt;
    device.down[linux_code] = down;
    const auto code = canonical_key(linux_code);
    if (!code) return std::nullopt;
    int& count = down_count_[*code];
    count += down ? 1 : -1;
    // The combined key changes only on the first press and the last release across devices.
    if ((down && count == 1) || (!down && count == 0)) return Change{*code, down};
    return std::nullopt;
}

// set_key's Changes are dropped here, so keys that are already down raise no events.
// reported_flags_ is reset so the next modifier change is compared against flags that include
// them.
void EvdevKeyboards::device_added(int device, const LinuxKeyBits& down_now) {
    std::lock_guard lock(mutex_);
    Device& added = devices_[device];
    for (unsigned linux_code = 0; linux_code < KEY_CNT; ++linux_code) {
        if (down_now[linux_code]) set_key(added, linux_code, true);
    }
    reported_flags_ = flags_locked();
}

// An unknown id returns without events. Releases are gathered under the lock and sent by report
// after it is released.
void EvdevKeyboards::device_removed(int device) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(device);
        if (found == devices_.end()) return;
        for (unsigned linux_code = 0; linux_code < KEY_CNT; ++linux_code) {
            if (!found->second.down[linux_code]) continue;
            if (auto change = set_key(found->second, linux_code, false)) changes.push_back(*change);
        }
        devices_.erase(found);
    }
    report(changes);
}

void EvdevKeyboards::feed(int device, const input_event& record, const KeyStateReader& reread) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        // An id not seen before gets an entry with no keys down.
        Device& dev = devices_[device];
        if (record.type == EV_SYN && record.code == SYN_DROPPED) {
            dev.dropping = true;
            return;
        }
        if (dev.dropping) {
            // Everything up to the report that follows the drop is a partial picture: the device's state decides.
            if (record.type != EV_SYN || record.code != SYN_REPORT) return;
            dev.dropping = false;
            std::optional<LinuxKeyBits> truth;
            if (reread) {
                // The lock is released during I/O. dev stays valid because std::map references
                // survive inserts and only this thread erases.
                mutex_.unlock();  // the reader does I/O; only this thread changes the devices
                truth = reread();
                mutex_.lock();
            }
            // dropping is already cleared, so when the reread fails the device keeps its pre-drop
            // bits and decoding resumes with the next record.
            if (!truth) return;
            // Keys let go during the gap first, then keys pressed in it, as the lost records would have had it.
            for (const bool down : {false, true}) {
                for (unsigned linux_code = 0; linux_code < KEY_CNT; ++linux_code) {
                    if (dev.down[linux_code] == (*truth)[linux_code] || (*truth)[linux_code] != down) continue;
                    if (auto change = set_key(dev, linux_code, down)) changes.push_back(*change);
                }
            }
        } else if (record.type == EV_KEY && (record.value == 0 || record.value == 1)) {
            if (auto change = set_key(dev, record.code, record.value == 1)) changes.push_back(*change);
        }
    }
    report(changes);
}

bool EvdevKeyboards::is_key_down(KeyCode code) const {
    std::lock_guard lock(mutex_);
    const auto found = down_count_.find(code);
    return found != down_count_.end() && found->second > 0;
}

KeyFlags EvdevKeyboards::current_flags() const {
    std::lock_guard lock(mutex_);
    return flags_locked();
}

// The caller holds mutex_. Each key with a positive count adds its modifier flags, and any keypad
// key adds NumericPad.
KeyFlags EvdevKeyboards::flags_locked() const {
    KeyFlags flags = 0;
    for (const auto& [code, count] : down_count_) {
        if (count <= 0) continue;
        flags |= modifier_flags_of(code);
        if (is_keypad_code(code)) flags |= flag::NumericPad;
    }
    return flags;
}

// report runs after the whole batch is applied. flags is therefore the state after every change in
// the batch, not the state after this one change. The lock is taken again for each change to
// snapshot the sink and flags.
void EvdevKeyboards::report(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        const bool modifier = modifier_flags_of(change.code) != 0;
        KeyEventSink sink;
        KeyFlags flags = 0;
        bool flags_moved = false;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
            flags = flags_locked();
            // Only a modifier's change is reported as a flag change; keys carry the flags with them.
            flags_moved = modifier && flags != reported_flags_;
            if (flags_moved) reported_flags_ = flags;
        }
        if (modifier) {
            if (flags_moved && sink.flags_changed) sink.flags_changed(flags);
            continue;
        }
        if (change.down) {
            if (sink.key_down) sink.key_down(change.code, flags);
        } else if (sink.key_up) {
            sink.key_up(change.code);
        }
    }
}

// filled carries over a partial record. Example with 24-byte records: a read of 50 bytes gives 2
// records and leaves 2 bytes, which are moved to the front for the next read.
ReadOutcome read_device_records(int fd, int device, EvdevKeyboards& keyboards, const KeyStateReader& reread) {
    std::array<input_event, 64> records{};
    std::size_t filled = 0;  // bytes of a record cut short by a FIFO writer
    auto* bytes = reinterpret_cast<char*>(records.data());
    for (;;) {
        const ssize_t got = ::read(fd, bytes + filled, sizeof(records) - filled);
        // An interrupted read is retried and is not treated as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::Drained;
        // Zero (end of file) or any other error, such as ENODEV, counts as the device leaving. Its
        // held keys are released through device_removed.
        if (got <= 0) {
            keyboards.device_removed(device);
            return ReadOutcome::Gone;
        }
        filled += static_cast<std::size_t>(got);
        const std::size_t whole = filled / sizeof(input_event);
        for (std::size_t i = 0; i < whole; ++i) keyboards.feed(device, records[i], reread);
        const std::size_t rest = filled % sizeof(input_event);
        if (rest) std::memmove(bytes, bytes + whole * sizeof(input_event), rest);
        filled = rest;
    }
}

}  // namespace tarnwick::platform::wayland
