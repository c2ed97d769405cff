// The application's settings record, its JSON file ($HOME/.config/Tarnwick/config.json), the defaults and the
// clean-up applied on load, and the shared handle the core engine passes around.
#pragma once

#include "runtime/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::config {

std::string default_hotkey_preset();
std::string default_hotkey_secondary_key();
std::string default_exit_behavior();
std::string default_gemini_model();
std::string default_offline_model();
std::string default_offline_language();
std::string default_audio_device();
// The 333-byte default formatting prompt.
const std::string& default_system_prompt();

// One "when I say `from`, write `to`" rule, applied to the final text of a dictation.
struct Replacement {
    std::string from;
    std::string to;
    bool operator==(const Replacement&) const = default;
};

struct AppConfig {
    std::string mode = "offline";
    std::string gemini_api_key;
    std::string claude_api_key;
    std::string openai_api_key;
    std::uint64_t hold_threshold_ms = 300;
    std::string system_prompt = default_system_prompt();
    bool permissions_dismissed = false;
    std::string hotkey_preset = default_hotkey_preset();
    std::string hotkey_main_key = default_hotkey_preset();
    std::string hotkey_secondary_key = default_hotkey_secondary_key();
    std::string exit_behavior = default_exit_behavior();
    bool enable_macos_combos = false;
    std::string gemini_model = default_gemini_model();
    std::string offline_model = default_offline_model();
    std::string offline_language = default_offline_language();
    std::string audio_device = default_audio_device();
    // Words and phrases every engine is asked to spell exactly as written (limits in config/vocabulary.h).
    std::vector<std::string> vocabulary;
    std::vector<Replacement> replacements;
    // Short sounds at a dictation's start, stop and cancel or failure; off unless the user turns them on.
    bool sounds_enabled = false;
    // Put the clipboard's previous content back after each paste (off: the dictation stays on the clipboard).
    bool keep_clipboard = false;
    // How long the clips of finished dictations are kept: 0 (not kept), 1, 7 or 30 days. Failed dictations keep
    // theirs until retried or deleted.
    std::uint64_t keep_recordings_days = 0;

    bool operator==(const AppConfig&) const = default;

    // $HOME/.config/Tarnwick/config.json; ./Tarnwick/config.json without HOME; computed on every call.
    static std::filesystem::path config_path();
    // The file's record after clean-up, or the default record for any unusable file. Never fails, never writes.
    static AppConfig load();
    // Writes the record (keys trimmed) atomically with mode 0600. The error carries the operating system's message.
    runtime::Status save() const;
};

// The record as an ordered JSON object (declared field order), as sent by the local API and written to the file.
nlohmann::ordered_json to_json(const AppConfig& config);
// Strict reading of one JSON object: every required key present with the right type, optional keys defaulted,
// unknown keys ignored. Duplicate keys must have been rejected by the parser already.
runtime::Result<AppConfig> from_json(const nlohmann::json& object);
// Parses a whole text (one object, trailing white space only, no duplicate keys) without the load clean-up.
runtime::Result<AppConfig> parse_config_text(const std::string& text);
// The indented file form of the record (two-space indent, no final newline).
std::string to_file_text(const AppConfig& config);

// The one shared record of a running engine: readers copy under the lock, writers replace under it.
class SharedConfig {
public:
    explicit SharedConfig(AppConfig initial) : config_(std::move(initial)) {}
    AppConfig get() const {
        std::lock_guard lock(mutex_);
        return config_;
    }
    void set(AppConfig next) {
        std::lock_guard lock(mutex_);
        config_ = std::move(next);
    }
    // Runs fn(record&) under the lock; for one short edit (and, for one route, the save that follows it).
    template <typename Fn>
    auto with_lock(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(config_);
    }

private:
    mutable std::mutex mutex_;
    AppConfig config_;
};
using SharedConfigHandle = std::shared_ptr<SharedConfig>;

// Changes the live settings of a running engine: applies `edit` to the shared record, then saves and announces the
// result (the engine's one settings writer). Any thread.
using SettingsEditor = std::function<void(const std::function<void(AppConfig&)>& edit)>;
// Installed by the engine once its settings are live, so that the native shell's changes reach the record in memory
// and not just the file (a later save of the record would write the old value back). Without one, the file alone is
// edited.
void install_settings_editor(SettingsEditor editor);

// The choices of "Keep recordings": 0 (off), 1, 7, 30 days.
bool valid_keep_recordings_days(std::uint64_t days);

std::string get_exit_behavior();
// Through the installed settings editor when there is one, else load, edit, save of the file.
void set_exit_behavior(const std::string& value);

}  // namespace tarnwick::config

extern "C" {
char* tarnwick_get_exit_behavior(void);
void tarnwick_set_exit_behavior(const char* value);
void tarnwick_free_string(char* value);
}
