// Keyboard devices (evdev): discovery through the kernel's evdev ioctls (EVIOCGNAME, EVIOCGBIT, EVIOCGKEY). Kernel
// headers only. The devices are opened read-only and never grabbed with EVIOCGRAB, so keys cannot be taken away from
// the focused application: the compositor keeps receiving everything.
#include "platform/linux/wayland/evdev_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace tarnwick::platform::wayland {

namespace {

constexpr std::size_t kBitsPerLong = sizeof(unsigned long) * CHAR_BIT;

template <std::size_t Bits>
using LongBits = std::array<unsigned long, (Bits + kBitsPerLong - 1) / kBitsPerLong>;

template <std::size_t Bits>
bool bit_set(const LongBits<Bits>& bits, unsigned index) {
    return (bits[index / kBitsPerLong] >> (index % kBitsPerLong)) & 1UL;
}

// A keyboard types letters: mice, power buttons, lid switches and media remotes report keys too, but none of these.
bool reports_letter_keys(int fd) {
    LongBits<KEY_CNT> keys{};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys.data()) < 0) return false;
    for (unsigned letter : {KEY_A, KEY_E, KEY_Q, KEY_Z, KEY_M}) {
        if (!bit_set<KEY_CNT>(keys, letter)) return false;
    }
    return true;
}

std::string device_name(int fd) {
    std::array<char, 256> name{};
    if (ioctl(fd, EVIOCGNAME(name.size() - 1), name.data()) < 0) return {};
    return name.data();
}

}  // namespace

bool is_event_node_name(std::string_view file_name) {
    if (!file_name.starts_with("event") || file_name.size() == 5) return false;
    return file_name.substr(5).find_first_not_of("0123456789") == std::string_view::npos;
}

int open_keyboard(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!reports_letter_keys(fd) || device_name(fd).starts_with(kOwnDevicePrefix)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<LinuxKeyBits> read_key_state(int fd) {
    LongBits<KEY_CNT> keys{};
    if (ioctl(fd, EVIOCGKEY(sizeof(keys)), keys.data()) < 0) return std::nullopt;
    LinuxKeyBits down;
    for (unsigned code = 0; code < KEY_CNT; ++code) down[code] = bit_set<KEY_CNT>(keys, code);
    return down;
}

bool any_keyboard_readable(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (!is_event_node_name(entry->d_name)) continue;
        const int fd = open_keyboard(directory + "/" + entry->d_name);
        if (fd >= 0) {
            ::close(fd);
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace tarnwick::platform::wayland
