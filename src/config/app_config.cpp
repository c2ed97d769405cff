#include "config/app_config.h"

#include "config/key_storage.h"
#include "config/vocabulary.h"
#include "runtime/files.h"
#include "runtime/logging.h"
#include "runtime/json_util.h"
#include "runtime/text.h"

#include <cstdlib>
#include <cstring>

namespace tarnwick::config {

using runtime::Result;

std::string default_hotkey_preset() { return "fn"; }
std::string default_hotkey_secondary_key() { return "none"; }
std::string default_exit_behavior() { return "prompt"; }
std::string default_gemini_model() { return "gemini-2.5-flash"; }
std::string default_offline_model() { return "base"; }
std::string default_offline_language() { return "auto"; }
std::string default_audio_device() { return "default"; }

const std::string& default_system_prompt() {
    static const std::string prompt =
        "You are a professional voice dictation assistant. Transcribe and format the speech. The user may speak "
        "mixed Arabic (including regional dialects) and English technical terms. Clean up stutters and filler words "
        "like 'um', 'like', '\u064A\u0639\u0646\u064A', '\u0623\u0647'. Punctuate and capitalize correctly. "
        "Preserve technical programming terms in English.";
    return prompt;
}

nlohmann::ordered_json to_json(const AppConfig& c) {
    nlohmann::ordered_json j;
    j["mode"] = c.mode;
    j["gemini_api_key"] = c.gemini_api_key;
    j["claude_api_key"] = c.claude_api_key;
    j["openai_api_key"] = c.openai_api_key;
    j["hold_threshold_ms"] = c.hold_threshold_ms;
    j["system_prompt"] = c.system_prompt;
    j["permissions_dismissed"] = c.permissions_dismissed;
    j["hotkey_preset"] = c.hotkey_preset;
    j["hotkey_main_key"] = c.hotkey_main_key;
    j["hotkey_secondary_key"] = c.hotkey_secondary_key;
    j["exit_behavior"] = c.exit_behavior;
    j["enable_macos_combos"] = c.enable_macos_combos;
    j["gemini_model"] = c.gemini_model;
    j["offline_model"] = c.offline_model;
    j["offline_language"] = c.offline_language;
    j["audio_device"] = c.audio_device;
    j["vocabulary"] = c.vocabulary;
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const Replacement& rule : c.replacements) {
        nlohmann::ordered_json entry;
        entry["from"] = rule.from;
        entry["to"] = rule.to;
        rules.push_back(std::move(entry));
    }
    j["replacements"] = std::move(rules);
    j["sounds_enabled"] = c.sounds_enabled;
    j["keep_clipboard"] = c.keep_clipboard;
    j["keep_recordings_days"] = c.keep_recordings_days;
    return j;
}

namespace {

// Reads one field: a required key must be present; an optional key, when absent, keeps the record's default.
template <typename T>
bool read_field(const nlohmann::json& object, const char* key, bool required, T& out) {
    auto it = object.find(key);
    if (it == object.end()) return !required;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        out = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!it->is_array()) return false;
        std::vector<std::string> list;
        for (const auto& item : *it) {
            if (!item.is_string()) return false;
            list.push_back(item.template get<std::string>());
        }
        out = std::move(list);
    } else if constexpr (std::is_same_v<T, std::vector<Replacement>>) {
        if (!it->is_array()) return false;
        std::vector<Replacement> list;
        for (const auto& item : *it) {
            Replacement rule;
            if (!item.is_object() || !read_field(item, "from", true, rule.from) ||
                !read_field(item, "to", true, rule.to)) {
                return false;
            }
            list.push_back(std::move(rule));
        }
        out = std::move(list);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
        out = it->template get<bool>();
    } else {
        if (!it->is_number_unsigned()) return false;
        out = it->template get<std::uint64_t>();
    }
    return true;
}

}  // namespace

Result<AppConfig> from_json(const nlohmann::json& o) {
    if (!o.is_object()) return runtime::fail("configuration is not a JSON object");
    AppConfig c;
    const bool ok = read_field(o, "mode", true, c.mode) && read_field(o, "gemini_api_key", true, c.gemini_api_key) &&
                    read_field(o, "claude_api_key", true, c.claude_api_key) &&
                    read_field(o, "openai_api_key", true, c.openai_api_key) &&
                    read_field(o, "hold_threshold_ms", true, c.hold_threshold_ms) &&
                    read_field(o, "system_prompt", true, c.system_prompt) &&
                    read_field(o, "permissions_dismissed", false, c.permissions_dismissed) &&
                    read_field(o, "hotkey_preset", false, c.hotkey_preset) &&
                    read_field(o, "hotkey_main_key", false, c.hotkey_main_key) &&
                    read_field(o, "hotkey_secondary_key", false, c.hotkey_secondary_key) &&
                    read_field(o, "exit_behavior", false, c.exit_behavior) &&
                    read_field(o, "enable_macos_combos", false, c.enable_macos_combos) &&
                    read_field(o, "gemini_model", false, c.gemini_model) &&
                    read_field(o, "offline_model", false, c.offline_model) &&
                    read_field(o, "offline_language", false, c.offline_language) &&
                    read_field(o, "audio_device", false, c.audio_device) &&
                    read_field(o, "vocabulary", false, c.vocabulary) &&
                    read_field(o, "replacements", false, c.replacements) &&
                    read_field(o, "sounds_enabled", false, c.sounds_enabled) &&
                    read_field(o, "keep_clipboard", false, c.keep_clipboard) &&
                    read_field(o, "keep_recordings_days", false, c.keep_recordings_days);
    if (!ok) return runtime::fail("configuration has a missing key or a value of the wrong type");
    return c;
}

Result<AppConfig> parse_config_text(const std::string& text) {
    auto parsed = runtime::parse_json_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    return from_json(*parsed);
}

std::string to_file_text(const AppConfig& config) { return to_json(config).dump(2); }

std::filesystem::path AppConfig::config_path() { return runtime::settings_file_path("config.json"); }

namespace {

std::string derived_main_key(const std::string& preset) {
    if (preset == "f8") return "f8";
    if (preset == "right_alt") return "alt_right";
    if (preset == "alt") return "alt_any";
    return "fn";
}

void clean_up(AppConfig& c) {
    for (std::string* key : {&c.gemini_api_key, &c.claude_api_key, &c.openai_api_key}) {
        if (auto plain = KeyStorage::decrypt(*key)) *key = std::move(*plain);
    }
    if (c.mode == "gemini" && runtime::is_blank(c.gemini_api_key)) c.mode = "offline";
    if (runtime::is_blank(c.hotkey_main_key)) c.hotkey_main_key = derived_main_key(c.hotkey_preset);
    if (runtime::is_blank(c.hotkey_secondary_key)) c.hotkey_secondary_key = "none";
    if (runtime::is_blank(c.gemini_model)) c.gemini_model = default_gemini_model();
    if (runtime::is_blank(c.offline_model)) c.offline_model = default_offline_model();
    if (runtime::is_blank(c.audio_device)) c.audio_device = default_audio_device();
    // A hand-edited file is not checked by the settings route: what it holds beyond the limits is left out.
    c.vocabulary = within_vocabulary_limits(std::move(c.vocabulary));
    c.replacements = within_replacement_limits(std::move(c.replacements));
    if (!valid_keep_recordings_days(c.keep_recordings_days)) c.keep_recordings_days = 0;
}

}  // namespace

namespace {

// A settings file that load() rejected (damaged, or written by a version that reads it differently) still holds what
// the user typed, keys included: it is kept beside rather than overwritten by the first save.
void keep_unusable_settings_file(const std::filesystem::path& path) {
    auto text = runtime::read_file(path);
    if (!text) return;  // nothing there (or nothing readable) to lose
    if (runtime::is_valid_utf8(*text) && parse_config_text(*text)) return;
    if (auto aside = runtime::keep_unusable_file(path)) {
        runtime::logger("tarnwick_engine::config")
            ->warn("Kept the unreadable settings file as {}", runtime::utf8_lossy(aside->string()));
    }
}

}  // namespace

AppConfig AppConfig::load() {
    auto text = runtime::read_file(config_path());
    if (!text || !runtime::is_valid_utf8(*text)) return AppConfig{};
    auto parsed = parse_config_text(*text);
    if (!parsed) return AppConfig{};
    clean_up(*parsed);
    return std::move(*parsed);
}

runtime::Status AppConfig::save() const {
    const std::filesystem::path path = config_path();
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return runtime::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    keep_unusable_settings_file(path);
    AppConfig copy = *this;
    copy.gemini_api_key = KeyStorage::encrypt(copy.gemini_api_key);
    copy.claude_api_key = KeyStorage::encrypt(copy.claude_api_key);
    copy.openai_api_key = KeyStorage::encrypt(copy.openai_api_key);
    return runtime::write_file_atomic(path, to_file_text(copy));
}

namespace {
std::mutex g_editor_mutex;
SettingsEditor g_settings_editor;

SettingsEditor settings_editor() {
    std::lock_guard lock(g_editor_mutex);
    return g_settings_editor;
}
}  // namespace

void install_settings_editor(SettingsEditor editor) {
    std::lock_guard lock(g_editor_mutex);
    g_settings_editor = std::move(editor);
}

bool valid_keep_recordings_days(std::uint64_t days) { return days == 0 || days == 1 || days == 7 || days == 30; }

std::string get_exit_behavior() { return AppConfig::load().exit_behavior; }

void set_exit_behavior(const std::string& value) {
    if (const SettingsEditor editor = settings_editor()) {
        editor([&value](AppConfig& config) { config.exit_behavior = value; });
        return;
    }
    AppConfig config = AppConfig::load();
    config.exit_behavior = value;
    (void)config.save();
}

}  // namespace tarnwick::config

extern "C" {

char* tarnwick_get_exit_behavior(void) {
    std::string value;
    try {
        value = tarnwick::config::get_exit_behavior();
    } catch (...) {
        value.clear();
    }
    if (value.find('\0') != std::string::npos) value.clear();
    char* out = static_cast<char*>(std::malloc(value.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return out;
}

void tarnwick_set_exit_behavior(const char* value) {
    if (value == nullptr) return;
    const std::string text(value);
    if (!tarnwick::runtime::is_valid_utf8(text)) return;
    try {
        tarnwick::config::set_exit_behavior(text);
    } catch (...) {
    }
}

void tarnwick_free_string(char* value) { std::free(value); }

}
