// The dictation controller: turns hotkey commands (Start, Stop, Cancel, Lock) into a dictation - microphone, HUD,
// level meter, live preview, transcription, paste and history - and keeps a cancelled dictation from ever being
// pasted. Everything runs on the core-engine runtime; only the paste runs on the blocking pool.
#pragma once

#include "app/dictation_ports.h"
#include "config/app_config.h"
#include "history/history.h"
#include "hotkey/hotkey_state.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::app {

// Arm: the hold key went down (open the microphone silently, so that the clip begins at the key press); Disarm: the
// press ended before the threshold (close it and drop what it heard).
enum class DictationCommand { Start, Stop, Cancel, Lock, Arm, Disarm };

// The controller's command for an event of the key-event state machine.
DictationCommand to_dictation_command(hotkey::HotkeyEvent event);

// The fixed pauses of a dictation; tests shrink them.
struct DictationTimings {
    std::chrono::milliseconds meter_period{40};
    std::chrono::milliseconds preview_first_wait{900};
    std::chrono::milliseconds preview_period{1100};
    std::chrono::milliseconds capture_error_display{800};
    std::chrono::milliseconds processing_error_display{1000};
    std::chrono::milliseconds paste_delay{120};  // the platform's own at start-up (PastePauses::after_hud_hidden)
};

// The "vol:" message for an engine level (thousandths): x = level / 1000 in single precision, 0 below 0.005,
// otherwise min((x - 0.005) * 18, 1), with two decimals.
std::string level_message(std::uint32_t level);

// The label of the hold key for the locked hint: "Fn", "Right Cmd", ... plus "+K" for a combination key.
std::string lock_label(const std::string& preset, const std::string& secondary_key);

struct DictationParts {
    config::SharedConfigHandle config;
    runtime::BroadcastSender events;
    history::HistoryManager history;
    std::shared_ptr<RecorderPort> recorder;
    std::shared_ptr<TranscriberPort> transcriber;
    std::shared_ptr<PasterPort> paster;
    std::shared_ptr<HudPort> hud;
    // The start, stop and failure sounds, played when the configuration's sounds_enabled is on; none when absent.
    std::shared_ptr<CuePort> cues;
    // Shared with the key handlers: true from a stop until the processing task pastes, fails or is cancelled.
    std::atomic<bool>* is_transcribing = nullptr;
    // (preset, secondary key) for the locked hint.
    std::function<std::pair<std::string, std::string>()> hotkey_info;
    DictationTimings timings;
};

class DictationController {
public:
    explicit DictationController(DictationParts parts);

    // Handles one command completely (without waiting for the tasks it spawns). Core-engine thread.
    runtime::Task<void> handle(DictationCommand command);

    // The running processing task, for tests.
    bool processing_task_running() const;

    struct Shared;  // state shared with the spawned tasks

private:
    void on_start(const runtime::Executor& executor);
    void on_stop(const runtime::Executor& executor);
    void on_cancel();
    void on_lock();
    void on_arm();
    void on_disarm();
    // At a Start: when the system does not allow the microphone, says so on the HUD (asking the user the first time,
    // opening the settings when refused) and records nothing. True when refused.
    bool refuse_unless_allowed();
    // The Stop of a refused Start: no transcription, the HUD keeps its message a moment, then hides.
    void on_refused_stop(const runtime::Executor& executor);

    void send(std::string message) const;

    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::app
