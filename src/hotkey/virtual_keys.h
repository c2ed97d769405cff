// Hold-key presses that come from a command instead of a keyboard: the command line (`tarnwick --hotkey press`) and
// the desktop's shortcut portal. A layer over the platform's key source that holds the configured hold key (and the
// combination key) down while a command says so and taps Space and Escape, reporting each change through the same
// sink and state queries as real keys, so the state machine and the watchdog treat it like a keyboard.
#pragma once

#include "hotkey/key_codes.h"
#include "platform/key_source.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace tarnwick::hotkey {

// press/release: the hold key goes down/up. toggle: hands-free on (hold, lock with Space once recording, let go) or,
// while locked, off (a short press of the hold key). cancel: Escape, and any held hold key is let go.
enum class HotkeyCommand { Press, Release, Toggle, Cancel };

std::optional<HotkeyCommand> parse_hotkey_command(std::string_view word);
std::string_view hotkey_command_name(HotkeyCommand command);

class VirtualKeyLayer final : public platform::KeySource {
public:
    // `physical` may be null (no keyboard at all: commands are then the only input).
    explicit VirtualKeyLayer(std::shared_ptr<platform::KeySource> physical);
    ~VirtualKeyLayer() override;

    bool start_events(platform::KeyEventSink sink) override;
    bool is_key_down(std::uint16_t code) override;
    std::uint64_t current_flags() override;
    void set_swallowed_keys(std::vector<std::uint16_t> codes) override;
    bool post_key_up(std::uint16_t code) override;

    // Any thread. Queues the command; the layer's own thread runs the commands one after another, so that a toggle
    // (which waits for the recording to start) finishes before the next command begins.
    void run(HotkeyCommand command);
    // Any thread. Returns once every queued command has run (for tests and orderly shutdown).
    void wait_idle();

private:
    void worker();
    void execute(HotkeyCommand command);
    void hold(bool down);
    void tap(KeyCode code);
    KeyFlags virtual_flags() const;
    KeyFlags physical_flags() const;
    platform::KeyEventSink sink() const;

    std::shared_ptr<platform::KeySource> physical_;

    mutable std::mutex mutex_;
    platform::KeyEventSink sink_;
    std::set<KeyCode> down_;
    KeyFlags flags_ = 0;
    bool holding_ = false;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<HotkeyCommand> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

// The layer the listener runs on, for the command line route and the portal; null until installed. Any thread.
void install_virtual_keys(std::shared_ptr<VirtualKeyLayer> layer);
std::shared_ptr<VirtualKeyLayer> virtual_keys();

}  // namespace tarnwick::hotkey
