#include "app/dictation_controller.h"

#include "app/text_replacements.h"
#include "audio/voice_activity.h"
#include "history/recordings.h"
#include "hotkey/hotkey_config.h"
#include "platform/native_shell.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <locale>

namespace tarnwick::app {

DictationCommand to_dictation_command(hotkey::HotkeyEvent event) {
    switch (event) {
        case hotkey::HotkeyEvent::Start: return DictationCommand::Start;
        case hotkey::HotkeyEvent::Stop: return DictationCommand::Stop;
        case hotkey::HotkeyEvent::Cancel: return DictationCommand::Cancel;
        case hotkey::HotkeyEvent::Arm: return DictationCommand::Arm;
        case hotkey::HotkeyEvent::Disarm: return DictationCommand::Disarm;
        case hotkey::HotkeyEvent::Lock: break;
    }
    return DictationCommand::Lock;
}

namespace {

constexpr const char* kListeningHint = "Shift to lock • Esc to cancel";
constexpr const char* kMicrophoneBlocked = "Microphone blocked";
constexpr const char* kMicrophoneNotAsked = "Microphone access";
constexpr const char* kAnswerThePrompt = "Answer the system's question, then hold the key again";
constexpr const char* kNoSpeechHeard = "No speech heard";
constexpr const char* kSavedHint = "Saved in History: retry it there";
constexpr const char* kRetrying = "Retrying";
constexpr const char* kInterrupted = "The next dictation began before this one was transcribed";

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine"); }

// {"hint":...,"state":...}: compact, keys ascending, non-ASCII written as UTF-8.
// A state for the HUD page with its hint and, where the page's own words for the state do not fit, its label.
std::string state_message(const std::string& hint, const std::string& state, const std::string& label = {}) {
    nlohmann::json message = {{"hint", hint}, {"state", state}};
    if (!label.empty()) message["label"] = label;
    return message.dump();
}

// Full Unicode upper-casing through a UTF-8 locale's wide-character table (ASCII only if none is installed).
std::string upper_unicode(const std::string& text) {
    // glibc names its locale-neutral UTF-8 table C.UTF-8; macOS has no such name but ships en_US.UTF-8.
    static const std::optional<std::locale> utf8 = []() -> std::optional<std::locale> {
        for (const char* name : {"C.UTF-8", "en_US.UTF-8"}) {
            try {
                return std::locale(name);
            } catch (const std::runtime_error&) {
            }
        }
        return std::nullopt;
    }();
    std::wstring wide;
    std::size_t i = 0;
    while (i < text.size()) wide.push_back(static_cast<wchar_t>(runtime::decode_utf8_at(text, i)));
    std::string out;
    for (wchar_t c : wide) {
        if (c == L'\u00DF') {  // the one common letter whose upper case is two letters
            out += "SS";
            continue;
        }
        const auto up = static_cast<char32_t>(utf8 ? std::toupper(c, *utf8) : (c < 0x80 ? std::toupper(c) : c));
        out += runtime::encode_utf8(up);
    }
    return out;
}

}  // namespace

std::string level_message(std::uint32_t level) {
    const float x = static_cast<float>(level) / 1000.0f;
    const float v = x < 0.005f ? 0.0f : std::min((x - 0.005f) * 18.0f, 1.0f);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "vol:%.2f", static_cast<double>(v));
    return buffer;
}

std::string lock_label(const std::string& preset, const std::string& secondary_key) {
    const std::string display = hotkey::preset_display_name(preset);
    if (secondary_key.empty() || secondary_key == "none") return display;
    return display + "+" + upper_unicode(secondary_key);
}

struct DictationController::Shared {
    // An abort reaches a task through a posted cancellation, so a wake-up queued before it (an engine answer, an
    // expired pause) would still run the task's next step; the task checks this flag after every suspension.
    struct Processing {
        runtime::TaskHandle handle;
        std::shared_ptr<std::atomic<bool>> aborted;
    };

    DictationParts parts;
    std::mutex task_mutex;
    std::optional<Processing> processing;

    // Core-engine thread only. The dictation whose clip is on disk and whose transcription is under way: a Cancel
    // deletes its clip, a newer Stop records it as failed (its clip stays for a retry).
    struct InFlight {
        history::DictationRecord record;
        bool clip_kept = false;
    };
    std::optional<InFlight> in_flight;
    // Ends the in-flight dictation of `id` (its task has taken it over or finished it).
    void settle(const std::string& id) {
        if (in_flight && in_flight->record.id == id) in_flight.reset();
    }

    // Core-engine thread only. A stream opened silently by Arm that no Start has taken over yet, and since when.
    bool early = false;
    std::chrono::steady_clock::time_point early_since;
    // A Start was handled and no Stop or Cancel since (its microphone may have failed).
    bool recording = false;
    // That Start found the microphone not allowed: nothing was recorded, and its Stop has nothing to transcribe.
    bool refused = false;
    // That Start could not open the microphone and has sounded the failure already: its Stop sounds nothing more.
    bool start_failed = false;
    // Raised by every Start, Stop and Cancel: a meter or preview task of an earlier recording ends at its next step
    // instead of running on into a stream opened after it.
    std::uint64_t recording_id = 0;
    bool is_current(std::uint64_t id) const { return recording_id == id && parts.recorder->is_recording(); }

    void send(std::string message) const { parts.events.send(std::move(message)); }

    // The setting is read at every cue, so that turning it on or off applies from the next moment on.
    void cue(DictationCue which) const {
        if (parts.cues && parts.config->get().sounds_enabled) parts.cues->play(which);
    }

    // Takes the processing task out of its slot and aborts it. Caller holds task_mutex.
    void abort_processing() {
        if (!processing) return;
        Processing previous = *std::exchange(processing, std::nullopt);
        previous.aborted->store(true);
        previous.handle.abort();
    }
};

namespace {

using SharedPtr = std::shared_ptr<DictationController::Shared>;

runtime::Task<void> level_meter_task(SharedPtr shared, std::uint64_t id) {
    const auto& recorder = shared->parts.recorder;
    while (shared->is_current(id)) {
        co_await runtime::sleep(shared->parts.timings.meter_period);
        shared->send(shared->is_current(id) ? level_message(recorder->level()) : level_message(0));
    }
}

// `first_wait`: the preview's first pause, counted from the start of the recording (which may have begun at the key
// press, before the Start).
runtime::Task<void> live_preview_task(SharedPtr shared, std::uint64_t id, std::chrono::milliseconds first_wait) {
    const auto& recorder = shared->parts.recorder;
    co_await runtime::sleep(first_wait);
    while (shared->is_current(id)) {
        if (auto snapshot = recorder->snapshot()) {
            auto text = co_await shared->parts.transcriber->preview(std::move(*snapshot));
            if (text) {
                std::string trimmed = runtime::trim_unicode(*text);
                if (!trimmed.empty() && shared->is_current(id)) shared->send("preview:" + trimmed);
            }
        }
        co_await runtime::sleep(shared->parts.timings.preview_period);
    }
}

// A clip without a voice in it: said on the HUD a moment, nothing sent, pasted or kept.
runtime::Task<void> no_speech_heard(SharedPtr shared, std::shared_ptr<const std::atomic<bool>> aborted) {
    DictationParts& parts = shared->parts;
    *parts.is_transcribing = false;
    parts.hud->set_state("error", kNoSpeechHeard, "");
    shared->send(state_message("", "error", kNoSpeechHeard));
    shared->cue(DictationCue::Failure);
    co_await runtime::sleep(parts.timings.processing_error_display);
    if (*aborted) co_return;
    parts.hud->hide();
}

// `failure_told`: the recording's failure has been sounded already (its microphone never opened).
runtime::Task<void> processing_task(SharedPtr shared, runtime::Result<RecordedClip> clip, config::AppConfig config,
                                    std::shared_ptr<const std::atomic<bool>> aborted, bool failure_told) {
    DictationParts& parts = shared->parts;
    std::atomic<bool>& is_transcribing = *parts.is_transcribing;

    if (!clip) {
        is_transcribing = false;
        log()->error("❌ Audio capture error: {}", clip.error().debug());
        shared->send("error");
        if (!failure_told) shared->cue(DictationCue::Failure);
        parts.hud->set_state("error", "Too Short", "");
        co_await runtime::sleep(parts.timings.capture_error_display);
        if (*aborted) co_return;
        parts.hud->hide();
        co_return;
    }

    const auto released = std::chrono::steady_clock::now();
    const history::DictationRecord record{history::new_dictation_id(), config.mode,
                                          history::recordings::wav_duration_ms(clip->wav.size())};
    // Silence is never sent: nothing to bill, nothing for a model to invent words from.
    const audio::VoiceActivity activity = audio::measure_voice_activity(clip->wav);
    if (!activity.has_speech()) {
        log()->info("🔇 No speech heard in the clip ({} of {} frames above the noise floor): nothing sent",
                    activity.voiced_frames, activity.frames);
        auto told = no_speech_heard(shared, aborted);
        co_await std::move(told);
        co_return;
    }
    // On disk before it goes anywhere: whatever happens to the request or to this process, the words can be
    // transcribed again. A disk that refuses the file does not stop the dictation.
    bool kept = false;
    if (auto written = history::recordings::write_clip(record.id, clip->wav); written) {
        kept = true;
    } else {
        log()->warn("Could not keep the clip {} before sending it: {}", record.id, written.error().debug());
    }
    shared->in_flight = DictationController::Shared::InFlight{record, kept};

    DispatchAttempt attempt;
    for (int attempts = 1;; ++attempts) {
        attempt = co_await parts.transcriber->attempt_clip(config, *clip);
        if (*aborted) co_return;
        if (attempt.result) break;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
        const auto wait = engine::retry_delay(attempt.failure, attempts, elapsed);
        if (!wait) break;
        log()->warn("⏳ Attempt {} failed ({}), sending the clip again in {} ms", attempts,
                    attempt.result.error().debug(), wait->count());
        parts.hud->set_state("transcribing", kRetrying, "Esc to cancel");
        shared->send(state_message("Esc to cancel", "transcribing", kRetrying));
        co_await runtime::sleep(*wait);
        if (*aborted) co_return;
    }
    if (!attempt.result) {
        is_transcribing = false;
        shared->settle(record.id);
        const std::string message = attempt.result.error().debug();
        log()->error("❌ Processing error: {}", message);
        const std::string reason = engine::describe(attempt.failure, attempt.result.error().message());
        // The dictation is not lost: it waits in the history with its clip, to be retried from there.
        parts.history.add_failed(record, reason);
        const std::string hint = kept ? kSavedHint : "";
        shared->send(state_message(hint, "error", reason));
        shared->cue(DictationCue::Failure);
        const bool no_speech = message.find("No speech detected") != std::string::npos;
        parts.hud->set_state("error", no_speech ? "No Speech" : "Error", hint);
        co_await runtime::sleep(parts.timings.processing_error_display);
        if (*aborted) co_return;
        parts.hud->hide();
        co_return;
    }

    auto [engine_text, latency_ms] = std::move(*attempt.result);
    if (config.mode == "offline" && activity.mostly_silent() && audio::is_phantom_phrase(engine_text)) {
        log()->info("🔇 Dropped '{}': the offline model's usual words for a clip that is mostly silence",
                    engine_text);
        shared->settle(record.id);
        history::recordings::delete_clip(record.id);
        auto told = no_speech_heard(shared, aborted);
        co_await std::move(told);
        co_return;
    }
    // The user's own words go in before anything sees the text, so the paste and the history entry agree.
    std::string text = apply_replacements(engine_text, config.replacements);
    if (!is_transcribing) {
        log()->info("🚫 Transcription completed but was cancelled by user, discarding");
        shared->settle(record.id);
        history::recordings::delete_clip(record.id);
        parts.hud->hide();
        co_return;
    }
    log()->info("✨ [Transcribed in {}ms] Preparing paste: '{}'", latency_ms, text);
    parts.hud->hide();
    shared->send("done");
    co_await runtime::sleep(parts.timings.paste_delay);
    if (*aborted) co_return;
    if (!is_transcribing) {
        log()->info("🚫 Paste cancelled by user right before injection, aborting");
        shared->settle(record.id);
        history::recordings::delete_clip(record.id);
        co_return;
    }
    is_transcribing = false;
    // From here the entry is written whatever happens to this task: no one else records this dictation.
    shared->settle(record.id);
    // The paste and the history entry run together off the engine thread: the paste's fixed pauses must not stall
    // the server and the HUD stream, and once the paste has begun its entry is written even if a newer dictation
    // aborts this task meanwhile.
    // (Built as a named object first: g++ 12 mishandles temporaries with owned members inside a co_await operand.)
    auto paste_and_record = [paster = parts.paster, history = parts.history, text = std::move(text), record,
                             latency_ms, keep_days = config.keep_recordings_days] {
        PasteStatus pasted = paster->paste(text);
        const bool on_disk = history.add_finished(record, text, latency_ms);
        // The clip goes once its text is safe in the history file (or when there was no text to keep).
        const bool blank = runtime::trim_unicode(text).empty();
        if ((on_disk && keep_days == 0) || blank) history::recordings::delete_clip(record.id);
        return pasted;
    };
    const PasteStatus pasted = co_await runtime::run_blocking(std::move(paste_and_record));
    if (pasted || *aborted) co_return;
    // Nothing appeared where the user was typing: say so, with what to do, or the dictation seems to vanish. The
    // HUD page takes its words from the event stream, so the label travels with the state.
    if (pasted.error().text_on_clipboard) {
        log()->warn("⚠️ Paste keys not posted, the text is on the clipboard: {}", pasted.error().error.debug());
    } else {
        log()->error("❌ Paste failed: {}", pasted.error().error.debug());
    }
    shared->send(state_message(pasted.error().hint, "error", "Paste Failed"));
    shared->cue(DictationCue::Failure);
    parts.hud->set_state("error", "Paste Failed", pasted.error().hint);
    co_await runtime::sleep(parts.timings.processing_error_display);
    if (*aborted) co_return;
    parts.hud->hide();
}

// The HUD keeps saying why the microphone was not used for the usual error display, unless a new press has taken it
// over meanwhile.
runtime::Task<void> hide_after_refusal(SharedPtr shared, std::uint64_t id) {
    co_await runtime::sleep(shared->parts.timings.capture_error_display);
    if (shared->recording_id == id && !shared->recording && !shared->early) shared->parts.hud->hide();
}

}  // namespace


DictationController::DictationController(DictationParts parts) : shared_(std::make_shared<Shared>()) {
    shared_->parts = std::move(parts);
}

bool DictationController::processing_task_running() const {
    std::lock_guard lock(shared_->task_mutex);
    return shared_->processing && !shared_->processing->handle.finished();
}

void DictationController::send(std::string message) const { shared_->send(std::move(message)); }

runtime::Task<void> DictationController::handle(DictationCommand command) {
    const runtime::Executor executor = co_await asio::this_coro::executor;
    switch (command) {
        case DictationCommand::Start: on_start(executor); break;
        case DictationCommand::Stop: on_stop(executor); break;
        case DictationCommand::Cancel: on_cancel(); break;
        case DictationCommand::Lock: on_lock(); break;
        case DictationCommand::Arm: on_arm(); break;
        case DictationCommand::Disarm: on_disarm(); break;
    }
}

void DictationController::on_arm() {
    // Only between dictations: a held or locked recording keeps its stream, and a second Arm finds one open already.
    if (shared_->recording || shared_->early) return;
    // A microphone the system refuses records silence: the Start that follows says why instead.
    if (platform::microphone_access() != platform::MicrophoneAccess::Allowed) return;
    const config::AppConfig config = shared_->parts.config->get();
    if (!shared_->parts.recorder->start(config.audio_device)) {
        // Silent: the Start, if one comes, opens the microphone again and shows "Mic Unavailable" when it fails.
        shared_->parts.recorder->drop_stream();
        shared_->parts.recorder->discard();
        return;
    }
    shared_->early = true;
    shared_->early_since = std::chrono::steady_clock::now();
    shared_->parts.transcriber->prepare(config);
}

void DictationController::on_disarm() {
    if (!shared_->early) return;
    shared_->early = false;
    shared_->parts.recorder->drop_stream();
    shared_->parts.recorder->discard();
    log()->info("Press ended before the hold threshold: microphone closed, nothing kept");
}

bool DictationController::refuse_unless_allowed() {
    const platform::MicrophoneAccess access = platform::microphone_access();
    if (access == platform::MicrophoneAccess::Allowed) return false;
    std::string label;
    std::string hint;
    if (access == platform::MicrophoneAccess::NotAsked) {
        // The first time, the system asks the user itself; its settings pane opened over that question would hide it.
        log()->warn("🎙️ Microphone access not answered yet: asking the user");
        platform::request_microphone_permission();
        label = kMicrophoneNotAsked;
        hint = kAnswerThePrompt;
    } else {
        // Recording now would only capture silence and end in "No Speech": say what is wrong and where to change it.
        log()->error("🎙️ Microphone access is blocked: nothing is recorded until it is allowed");
        platform::open_microphone_settings();
        label = kMicrophoneBlocked;
        hint = platform::microphone_allow_hint();
    }
    shared_->parts.hud->set_state("error", label, hint);
    send(state_message(hint, "error", label));
    shared_->cue(DictationCue::Failure);
    shared_->refused = true;
    shared_->recording = true;
    ++shared_->recording_id;
    return true;
}

void DictationController::on_refused_stop(const runtime::Executor& executor) {
    shared_->refused = shared_->recording = false;
    const std::uint64_t id = ++shared_->recording_id;
    log()->info("Key released: nothing was recorded, the microphone is not allowed");
    runtime::spawn(executor, hide_after_refusal(shared_, id), "hide the HUD");
}

void DictationController::on_start(const runtime::Executor& executor) {
    DictationParts& parts = shared_->parts;
    if (!shared_->early && refuse_unless_allowed()) return;
    shared_->refused = shared_->start_failed = false;
    log()->info("🎙️ [Listening...] Recording voice...");
    parts.hud->set_state("listening", "Listening", kListeningHint);
    send(state_message(kListeningHint, "listening"));
    const std::uint64_t id = ++shared_->recording_id;
    shared_->recording = true;
    auto first_wait = parts.timings.preview_first_wait;
    if (std::exchange(shared_->early, false)) {
        // The stream opened at the key press carries on: the clip and the preview's first wait begin there.
        const auto heard = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 shared_->early_since);
        first_wait = std::max(first_wait - heard, std::chrono::milliseconds(0));
    } else {
        const config::AppConfig config = parts.config->get();
        if (auto started = parts.recorder->start(config.audio_device); !started) {
            log()->error("Failed to start audio recording stream");
            parts.hud->set_state("error", "Mic Unavailable", "");
            shared_->start_failed = true;
            shared_->cue(DictationCue::Failure);
            return;
        }
        parts.transcriber->prepare(config);
    }
    // Asked for once the microphone is open: the recording mutes itself until the cue has been played out.
    shared_->cue(DictationCue::Start);
    runtime::spawn(executor, level_meter_task(shared_, id), "level meter");
    runtime::spawn(executor, live_preview_task(shared_, id, first_wait), "live preview");
}

void DictationController::on_stop(const runtime::Executor& executor) {
    if (shared_->refused) {
        on_refused_stop(executor);
        return;
    }
    DictationParts& parts = shared_->parts;
    log()->info("⚡ [Transcribing...] Processing speech with AI engine...");
    send("transcribing");
    parts.hud->set_state("transcribing", "Transcribing", "Esc to cancel");
    *parts.is_transcribing = true;
    ++shared_->recording_id;
    shared_->recording = shared_->early = false;
    parts.recorder->drop_stream();
    const bool start_failed = std::exchange(shared_->start_failed, false);
    // After the microphone has closed, so the cue cannot reach the clip.
    if (!start_failed) shared_->cue(DictationCue::Stop);
    runtime::Result<RecordedClip> clip = parts.recorder->stop_clip();
    config::AppConfig config = parts.config->get();
    std::lock_guard lock(shared_->task_mutex);
    shared_->abort_processing();
    if (auto interrupted = std::exchange(shared_->in_flight, std::nullopt)) {
        // The dictation this Stop replaces keeps its place in the history, with its clip for a retry.
        parts.history.add_failed(interrupted->record, kInterrupted);
    }
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle handle =
        runtime::spawn(executor, processing_task(shared_, std::move(clip), std::move(config), aborted, start_failed),
                       "processing task");
    shared_->processing = Shared::Processing{std::move(handle), std::move(aborted)};
}

void DictationController::on_cancel() {
    DictationParts& parts = shared_->parts;
    log()->info("🚫 [Cancelled] User pressed Escape - discarding audio and aborting");
    // Only a dictation under way has something to cancel; a refused one has already sounded its failure. The key
    // handler lowers is_transcribing before this runs, so a transcription still under way shows as its running task.
    bool under_way = (shared_->recording && !shared_->refused && !shared_->start_failed) || *parts.is_transcribing;
    *parts.is_transcribing = false;
    {
        std::lock_guard lock(shared_->task_mutex);
        under_way = under_way || (shared_->processing && !shared_->processing->handle.finished());
        shared_->abort_processing();
    }
    // Cancel keeps nothing: the clip of a transcription under way goes at once.
    if (auto cancelled = std::exchange(shared_->in_flight, std::nullopt)) {
        history::recordings::delete_clip(cancelled->record.id);
    }
    ++shared_->recording_id;
    shared_->recording = shared_->early = shared_->refused = shared_->start_failed = false;
    parts.recorder->drop_stream();
    (void)parts.recorder->stop();
    if (under_way) shared_->cue(DictationCue::Failure);
    send("cancelled");
    parts.hud->hide();
}

void DictationController::on_lock() {
    DictationParts& parts = shared_->parts;
    if (shared_->refused) return;  // nothing records: the HUD keeps saying why
    log()->info("🔒 [Locked] Hands-free recording active...");
    const auto [preset, secondary] = parts.hotkey_info();
    const std::string hint = "Tap " + lock_label(preset, secondary) + " or Shift to finish • Esc to cancel";
    parts.hud->set_state("listening", "Listening (Locked)", hint);
    send(state_message(hint, "locked"));
}

}  // namespace tarnwick::app
