// The command-driven key layer over the platform's key source.
#include "hotkey/virtual_keys.h"

#include "hotkey/hotkey_config.h"
#include "hotkey/hotkey_state.h"
#include "hotkey/watchdog.h"
#include "runtime/logging.h"

#include <chrono>

namespace tarnwick::hotkey {

namespace {

using namespace std::chrono_literals;

// How long a tapped key or the short press that ends hands-free stays down: several watchdog periods, so the poll
// sees it as well as the event handlers, as it would see a finger.
constexpr auto kTapLength = 4 * kWatchdogPeriod;

// The key a preset holds and the flag bits it raises; hold() adds code to down_ and copies flags
// into flags_, so both is_key_down and current_flags report it.
struct HoldKey {
    KeyCode code;
    KeyFlags flags;
};

// The key each preset holds, with the flags it raises (the canonical Fn key for "fn": SecondaryFn alone).
HoldKey hold_key_of(const std::string& preset) {
    if (preset == "ctrl") return {key::Control, flag::Control};
    if (preset == "opt") return {key::Option, flag::Alternate};
    if (preset == "cmd") return {key::Command, flag::Command};
    if (preset == "right_opt") return {key::RightOption, flag::Alternate | flag::DeviceRightOption};
    if (preset == "right_cmd") return {key::RightCommand, flag::Command | flag::DeviceRightCommand};
    // Any preset not matched above, an empty or unknown one included, falls back to the Fn key.
    return {key::Function, flag::SecondaryFn};
}

// Guards g_layer, so a swap in install_virtual_keys and a read in virtual_keys never overlap.
std::mutex g_layer_mutex;
std::shared_ptr<VirtualKeyLayer> g_layer;

}  // namespace

// The match is exact and case-sensitive: any other word, "Press" or an empty one for example,
// yields nullopt for the caller to reject.
std::optional<HotkeyCommand> parse_hotkey_command(std::string_view word) {
    if (word == "press") return HotkeyCommand::Press;
    if (word == "release") return HotkeyCommand::Release;
    if (word == "toggle") return HotkeyCommand::Toggle;
    if (word == "cancel") return HotkeyCommand::Cancel;
    return std::nullopt;
}

std::string_view hotkey_command_name(HotkeyCommand command) {
    switch (command) {
        case HotkeyCommand::Press: return "press";
        case HotkeyCommand::Release: return "release";
        case HotkeyCommand::Toggle: return "toggle";
        // Cancel leaves the switch and reaches the return below, which also names a value outside
        // the four enumerators.
        case HotkeyCommand::Cancel: break;
    }
    return "cancel";
}

VirtualKeyLayer::VirtualKeyLayer(std::shared_ptr<platform::KeySource> physical) : physical_(std::move(physical)) {
    // The worker starts only in the body, once every member it uses (the queue, its mutex and its
    // flags) is initialised.
    worker_ = std::thread([this] { worker(); });
}

VirtualKeyLayer::~VirtualKeyLayer() {
    {
        std::lock_guard lock(queue_mutex_);
        // stopping_ is set under queue_mutex_ so the worker's wait cannot miss it; a running
        // command finishes before join returns, but commands still queued are dropped, since the
        // worker returns before popping.
        stopping_ = true;
    }
    queue_changed_.notify_all();
    worker_.join();
}

bool VirtualKeyLayer::start_events(platform::KeyEventSink sink) {
    {
        std::lock_guard lock(mutex_);
        // The sink is kept even without a physical source, so hold() and tap() can still report
        // command keys through it.
        sink_ = sink;
    }
    if (!physical_) return false;
    // Keys of the keyboard carry the flags of the keys a command holds, as a second keyboard's would.
    platform::KeyEventSink merged = sink;
    if (sink.key_down) {
        // Each keyboard event gets the command flags of that moment ORed in: for example, a
        // physical key pressed while the "ctrl" preset is held by command arrives with
        // flag::Control set.
        merged.key_down = [this, down = sink.key_down](std::uint16_t code, std::uint64_t flags) {
            return down(code, flags | virtual_flags());
        };
    }
    if (sink.flags_changed) {
        merged.flags_changed = [this, changed = sink.flags_changed](std::uint64_t flags) {
            changed(flags | virtual_flags());
        };
    }
    return physical_->start_events(std::move(merged));
}

bool VirtualKeyLayer::is_key_down(std::uint16_t code) {
    {
        std::lock_guard lock(mutex_);
        // Command keys answer first, and the physical source is asked outside the lock, so a slow
        // query never blocks hold() or tap().
        if (down_.count(code)) return true;
    }
    return physical_ && physical_->is_key_down(code);
}

std::uint64_t VirtualKeyLayer::current_flags() { return physical_flags() | virtual_flags(); }

void VirtualKeyLayer::set_swallowed_keys(std::vector<std::uint16_t> codes) {
    if (physical_) physical_->set_swallowed_keys(std::move(codes));
}

bool VirtualKeyLayer::post_key_up(std::uint16_t code) { return physical_ && physical_->post_key_up(code); }

KeyFlags VirtualKeyLayer::virtual_flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

KeyFlags VirtualKeyLayer::physical_flags() const { return physical_ ? physical_->current_flags() : 0; }

platform::KeyEventSink VirtualKeyLayer::sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

void VirtualKeyLayer::run(HotkeyCommand command) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(command);
    }
    queue_changed_.notify_all();
}

void VirtualKeyLayer::wait_idle() {
    std::unique_lock lock(queue_mutex_);
    // busy_ covers a command already popped but still running, so an empty queue alone does not
    // count as idle.
    queue_changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void VirtualKeyLayer::worker() {
    for (;;) {
        HotkeyCommand command;
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            command = queue_.front();
            queue_.pop_front();
            // busy_ is set before the lock is released, so wait_idle never sees an empty queue
            // between the pop and execute.
            busy_ = true;
        }
        execute(command);
        {
            std::lock_guard lock(queue_mutex_);
            busy_ = false;
        }
        queue_changed_.notify_all();
    }
}

void VirtualKeyLayer::execute(HotkeyCommand command) {
    switch (command) {
        case HotkeyCommand::Press: hold(true); return;
        case HotkeyCommand::Release: hold(false); return;
        case HotkeyCommand::Cancel:
            tap(key::Escape);
            hold(false);
            return;
        case HotkeyCommand::Toggle: break;
    }
    // The lock state is read when the toggle runs, not when it was queued, so a second queued
    // toggle acts on the state the first leaves behind.
    if (IS_LOCKED.load()) {
        // A short press of the hold key ends hands-free mode.
        hold(true);
        std::this_thread::sleep_for(kTapLength);
        hold(false);
        return;
    }
    hold(true);
    // The recording starts once the watchdog has seen the hold last the threshold; Space then locks it.
    const auto deadline = std::chrono::steady_clock::now() + hold_threshold() + 2s;
    while (!IS_HOLD_ACTIVE.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (IS_HOLD_ACTIVE.load()) tap(key::Space);
    hold(false);
}

void VirtualKeyLayer::hold(bool down) {
    // The settings are read afresh on each call; a secondary that does not parse yields nullopt,
    // and only the hold key is pressed.
    const HotkeyFullInfo info = get_hotkey_full_info();
    const HoldKey hold_key = hold_key_of(info.preset);
    const std::optional<KeyCode> secondary = parse_macos_vk_code(info.secondary);
    const platform::KeyEventSink events = sink();
    if (down) {
        {
            std::lock_guard lock(mutex_);
            // holding_ makes a repeated press a no-op, as the check below does for a release
            // without a press.
            if (holding_) return;
            holding_ = true;
            down_.insert(hold_key.code);
            flags_ = hold_key.flags;
            if (secondary) down_.insert(*secondary);
        }
        const KeyFlags all = current_flags();
        // The flags go out before the secondary's key_down, so a handler sees the modifier down
        // when the combination key arrives.
        if (events.flags_changed) events.flags_changed(all);
        if (secondary && events.key_down) events.key_down(*secondary, all);
        return;
    }
    std::set<KeyCode> released;
    {
        std::lock_guard lock(mutex_);
        if (!holding_) return;
        holding_ = false;
        // swap empties down_ and moves every held code into released, a key tap() is still holding
        // included.
        released.swap(down_);
        flags_ = 0;
    }
    for (KeyCode code : released) {
        // The hold key is reported only through flags, so it gets no key_up; its release shows in
        // the flags_changed below.
        if (code != hold_key.code && events.key_up) events.key_up(code);
    }
    if (events.flags_changed) events.flags_changed(current_flags());
}

void VirtualKeyLayer::tap(KeyCode code) {
    const platform::KeyEventSink events = sink();
    {
        std::lock_guard lock(mutex_);
        // The key is marked down before the event, so a handler asking is_key_down during key_down
        // sees it; it stays down kTapLength.
        down_.insert(code);
    }
    if (events.key_down) events.key_down(code, current_flags());
    std::this_thread::sleep_for(kTapLength);
    {
        std::lock_guard lock(mutex_);
        down_.erase(code);
    }
    if (events.key_up) events.key_up(code);
}

void install_virtual_keys(std::shared_ptr<VirtualKeyLayer> layer) {
    std::lock_guard lock(g_layer_mutex);
    // The previous layer moves into `layer` and is destroyed when the call ends, joining its
    // worker, if that was its last reference.
    g_layer.swap(layer);
}

std::shared_ptr<VirtualKeyLayer> virtual_keys() {
    std::lock_guard lock(g_layer_mutex);
    return g_layer;
}

}  // namespace tarnwick::hotkey
