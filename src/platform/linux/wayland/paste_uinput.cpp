/*
 * Presses the paste chord on a keyboard that the process creates through the kernel's uinput
 * device and then keeps. uinput_paste_chord reaches the one static UinputKeyboard, whose
 * press_chord holds a mutex and creates the device at first use. After creating it, press_chord
 * waits once for the compositor to take the device up. Each press and release is then written as a
 * key event followed by a sync report, 20 ms apart. Modifiers go down Control first and come up in
 * reverse order, and the device is destroyed and its descriptor closed when the static object is
 * destroyed at process exit.
 */
#include "platform/linux/wayland/paste_uinput.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarnwick::platform::wayland {

namespace {

constexpr const char* kUinputPath = "/dev/uinput";
// The compositor opens a new input device asynchronously after the kernel announces it; keys sent before that are
// lost, so the first chord waits once.
constexpr auto kNewDeviceSettle = std::chrono::milliseconds(300);
constexpr auto kKeySpacing = std::chrono::milliseconds(20);

class UinputKeyboard {
public:
    ~UinputKeyboard() {
        if (fd_ >= 0) {
            ::ioctl(fd_, UI_DEV_DESTROY);
            ::close(fd_);
        }
    }

    runtime::Status press_chord(bool with_shift) {
        std::lock_guard lock(mutex_);
        // fd_ stays -1 after a failed create, so the next chord tries to create the device again.
        if (fd_ < 0) {
            if (auto created = create(); !created) return created;
            std::this_thread::sleep_for(kNewDeviceSettle);
        }
        const int modifiers[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT};
        // held is how many modifiers are pressed from the front of modifiers: 1 gives Control+V, 2
        // gives Control+Shift+V.
        const int held = with_shift ? 2 : 1;
        bool ok = true;
        for (int i = 0; i < held; ++i) ok = ok && key(modifiers[i], 1);
        ok = ok && key(KEY_V, 1) && key(KEY_V, 0);
        for (int i = held - 1; i >= 0; --i) ok = key(modifiers[i], 0) && ok;  // release even after a failure
        if (!ok) return runtime::fail(runtime::os_error_message(errno, {.what = "write to /dev/uinput"}));
        return {};
    }

private:
    runtime::Status create() {
        const int fd = ::open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return runtime::fail(runtime::os_error_message(errno, {.what = "open /dev/uinput"}));
        bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
        for (int code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}) ok = ok && ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        std::strncpy(setup.name, kUinputKeyboardName, UINPUT_MAX_NAME_SIZE - 1);
        ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
        if (!ok) {
            // errno is kept before close, which may change it.
            const int error = errno;
            ::close(fd);
            return runtime::fail(runtime::os_error_message(error, {.what = "create the uinput keyboard"}));
        }
        fd_ = fd;
        return {};
    }

    bool emit(int type, int code, int value) {
        input_event event{};
        event.type = static_cast<__u16>(type);
        event.code = static_cast<__u16>(code);
        event.value = value;
        return ::write(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

    bool key(int code, int value) {
        // The sync report closes the event frame so the key is delivered; the pause comes even
        // when a write failed.
        const bool ok = emit(EV_KEY, code, value) && emit(EV_SYN, SYN_REPORT, 0);
        std::this_thread::sleep_for(kKeySpacing);
        return ok;
    }

    std::mutex mutex_;
    int fd_ = -1;
};

UinputKeyboard& keyboard() {
    static UinputKeyboard kept;  // one device for the process: each new one makes the compositor settle again
    return kept;
}

}  // namespace

bool uinput_writable() { return ::access(kUinputPath, W_OK) == 0; }

runtime::Status uinput_paste_chord(bool with_shift) { return keyboard().press_chord(with_shift); }

}  // namespace tarnwick::platform::wayland
