// Keyboard devices (evdev): the decoding half. Turns `struct input_event` records of one or more keyboards into key
// events in the canonical vocabulary of hotkey/key_codes.h and keeps the combined "which keys are down" state of all
// of them. Device discovery (evdev_devices.h) feeds it; tests feed it files of records. Plain C++ over the kernel's
// <linux/input.h>: no library.
//
// Linux key codes are mapped as the X11 source maps keysyms: Meta = Command, Alt = Option, Right Ctrl stands in for
// Fn (it raises SecondaryFn as well as Control), Right Alt sets the right-Option device bit, Right Meta the
// right-Command bit.
#pragma once

#include "hotkey/key_codes.h"
#include "platform/key_source.h"

#include <linux/input.h>

#include <bitset>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tarnwick::platform::wayland {

using LinuxKeyBits = std::bitset<KEY_CNT>;

// The canonical code of a Linux key code; nullopt for keys the hotkey module has no name for.
std::optional<hotkey::KeyCode> canonical_key(unsigned linux_code);

// Re-reads one device's keys (EVIOCGKEY) after the kernel dropped events; nullopt when the device cannot be read.
using KeyStateReader = std::function<std::optional<LinuxKeyBits>()>;

// The combined keyboard of every open device. feed/device_added/device_removed are called by one thread (the source's
// event thread) and call the sink on it, never with the lock held; the queries may come from any thread.
class EvdevKeyboards {
public:
    explicit EvdevKeyboards(KeyEventSink sink = {});

    void set_sink(KeyEventSink sink);

    // A device was opened with these keys down: they count as down without reporting events (a key held before the
    // device was seen is no fresh press).
    void device_added(int device, const LinuxKeyBits& down_now);
    // The device is gone (unplugged, read error): each key it held is released, as if the keyboard had let go.
    void device_removed(int device);
    // One record from `device`. Key repeats (value 2) are ignored. After SYN_DROPPED the records up to the next
    // SYN_REPORT are discarded and `reread` gives the true state, whose differences are reported as events.
    void feed(int device, const input_event& record, const KeyStateReader& reread);

    bool is_key_down(hotkey::KeyCode code) const;
    hotkey::KeyFlags current_flags() const;

private:
    struct Change {
        hotkey::KeyCode code;
        bool down;
    };
    struct Device {
        LinuxKeyBits down;
        bool dropping = false;
    };

    // Sets one Linux key on one device; the change of the combined state, if any.
    std::optional<Change> set_key(Device& device, unsigned linux_code, bool down);
    hotkey::KeyFlags flags_locked() const;
    // Reports changes to the sink, outside the lock, in order.
    void report(const std::vector<Change>& changes);

    mutable std::mutex mutex_;
    std::map<int, Device> devices_;
    // How many devices hold each canonical key down: two keyboards may hold the same key.
    std::map<hotkey::KeyCode, int> down_count_;
    hotkey::KeyFlags reported_flags_ = 0;
    KeyEventSink sink_;
};

// What a read of a device's records ended with.
enum class ReadOutcome { Drained, Gone };

// Reads the records `fd` has now (all of them, up to end of file for a blocking file or FIFO) into `keyboards` as
// `device`: Drained when a non-blocking descriptor has nothing more, Gone at end of file or when the device
// vanished (ENODEV), after reporting the removal.
ReadOutcome read_device_records(int fd, int device, EvdevKeyboards& keyboards, const KeyStateReader& reread);

}  // namespace tarnwick::platform::wayland
