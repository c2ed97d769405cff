// The keyboard-device key source: one thread polls every open keyboard and an inotify watch on the input directory
// (hot-plug: a node appears, or udev grants access to it a moment later). Kernel interfaces only (evdev, inotify).
#include "platform/linux/wayland/key_source_evdev.h"

#include "platform/linux/wayland/evdev_decoder.h"
#include "platform/linux/wayland/evdev_devices.h"
#include "runtime/logging.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick::platform::wayland {

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::hotkey"); }

class EvdevKeySource final : public KeySource {
public:
    explicit EvdevKeySource(std::string directory) : directory_(std::move(directory)) {}

    // Lives for the whole process, as the listener does; the thread is detached with it.
    ~EvdevKeySource() override = default;

    bool start_events(KeyEventSink sink) override {
        keyboards_.set_sink(std::move(sink));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, directory_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
            log()->warn("Cannot watch {} for keyboards plugged in later ({})", directory_, std::strerror(errno));
        }
        open_all();
        try {
            std::thread([this, watch] { event_loop(watch); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    bool is_key_down(std::uint16_t code) override { return keyboards_.is_key_down(code); }
    std::uint64_t current_flags() override { return keyboards_.current_flags(); }

    // Reading a device never takes its keys from the compositor; an exclusive grab would take all of them.
    void set_swallowed_keys(std::vector<std::uint16_t>) override {}
    bool post_key_up(std::uint16_t) override { return false; }

private:
    void open_all() {
        DIR* dir = ::opendir(directory_.c_str());
        if (!dir) return;
        while (dirent* entry = ::readdir(dir)) consider(entry->d_name);
        ::closedir(dir);
    }

    // Opens a node not open yet when it is a readable keyboard.
    void consider(std::string_view file_name) {
        if (!is_event_node_name(file_name)) return;
        const std::string path = directory_ + "/" + std::string(file_name);
        for (const auto& [fd, open_path] : open_) {
            if (open_path == path) return;
        }
        const int fd = open_keyboard(path);
        if (fd < 0) return;
        keyboards_.device_added(fd, read_key_state(fd).value_or(LinuxKeyBits{}));
        open_.emplace(fd, path);
        log()->info("Keyboard device {} opened for the hold key ({} open)", file_name, open_.size());
    }

    void drain_watch(int watch) {
        alignas(inotify_event) std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::read(watch, buffer.data(), buffer.size());
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->len > 0) consider(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void event_loop(int watch) {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            if (watch >= 0) fds.push_back({watch, POLLIN, 0});
            for (const auto& [fd, path] : open_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                log()->warn("Keyboard devices can no longer be read ({})", std::strerror(errno));
                return;
            }
            for (const pollfd& entry : fds) {
                if (!entry.revents) continue;
                if (entry.fd == watch) {
                    drain_watch(watch);
                    continue;
                }
                const int fd = entry.fd;
                const auto outcome =
                    read_device_records(fd, fd, keyboards_, [fd] { return read_key_state(fd); });
                if (outcome == ReadOutcome::Gone || (entry.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                    if (outcome != ReadOutcome::Gone) keyboards_.device_removed(fd);
                    ::close(fd);
                    open_.erase(fd);
                    log()->info("Keyboard device closed ({} open)", open_.size());
                }
            }
        }
    }

    const std::string directory_;
    EvdevKeyboards keyboards_;
    // Open keyboards by descriptor; touched by the starting thread until the event thread exists, then only by it.
    std::map<int, std::string> open_;
};

}  // namespace

std::shared_ptr<KeySource> make_evdev_key_source(const std::string& directory) {
    return std::make_shared<EvdevKeySource>(directory);
}

}  // namespace tarnwick::platform::wayland
