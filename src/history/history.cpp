#include "history/history.h"

#include "history/recordings.h"
#include "runtime/files.h"
#include "runtime/json_util.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

namespace tarnwick::history {

namespace {

std::uint64_t now_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool read_entry(const nlohmann::json& j, TranscriptEntry& out) {
    if (!j.is_object()) return false;
    auto str = [&](const char* key, std::string& field) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        field = it->get<std::string>();
        return true;
    };
    auto u64 = [&](const char* key, std::uint64_t& field) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned()) return false;
        field = it->get<std::uint64_t>();
        return true;
    };
    if (!str("id", out.id) || !u64("timestamp", out.timestamp) || !str("text", out.text) ||
        !u64("word_count", out.word_count) || !str("mode", out.mode)) {
        return false;
    }
    auto latency = j.find("latency_ms");
    if (latency == j.end() || latency->is_null()) {
        out.latency_ms.reset();
    } else if (latency->is_number_unsigned()) {
        out.latency_ms = latency->get<std::uint64_t>();
    } else {
        return false;
    }
    // Fields added later: optional, so that older files load as they are.
    auto optional_text = [&](const char* key, std::optional<std::string>& field) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        field = it->get<std::string>();
        return true;
    };
    if (!optional_text("state", out.state) || !optional_text("error", out.error) ||
        !optional_text("engine", out.engine)) {
        return false;
    }
    // Only "failed" is a state; a value this version does not know is read as finished.
    if (out.state && *out.state != kFailedState) out.state.reset();
    auto duration = j.find("duration_ms");
    if (duration != j.end() && !duration->is_null()) {
        if (!duration->is_number_unsigned()) return false;
        out.duration_ms = duration->get<std::uint64_t>();
    }
    return true;
}

// The entries of the history file; `unusable` tells whether a file was there that could not be read as one.
std::vector<TranscriptEntry> load_entries(bool& unusable) {
    unusable = false;
    auto text = runtime::read_file(HistoryManager::history_path());
    if (!text) return {};
    unusable = true;
    if (!runtime::is_valid_utf8(*text)) return {};
    auto parsed = runtime::parse_json_strict(*text);
    if (!parsed || !parsed->is_object()) return {};
    auto list = parsed->find("entries");
    if (list == parsed->end() || !list->is_array()) return {};
    std::vector<TranscriptEntry> entries;
    entries.reserve(list->size());
    for (const auto& item : *list) {
        TranscriptEntry entry;
        if (!read_entry(item, entry)) return {};
        entries.push_back(std::move(entry));
    }
    unusable = false;
    return entries;
}

}  // namespace

std::string trim_unicode(const std::string& text) { return runtime::trim_unicode(text); }

std::uint64_t count_words(const std::string& text) {
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool space = runtime::is_unicode_space(runtime::decode_utf8_at(text, i));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

HistoryStats compute_stats(const std::vector<TranscriptEntry>& entries, std::uint64_t now_seconds) {
    HistoryStats stats;
    const std::uint64_t since = now_seconds >= 86400 ? now_seconds - 86400 : 0;
    std::uint64_t timed_words = 0;
    std::uint64_t timed_ms = 0;
    for (const auto& e : entries) {
        if (e.failed()) continue;
        ++stats.total_dictations;
        stats.total_words += e.word_count;
        if (e.timestamp >= since) ++stats.today_count;
        if (e.duration_ms && *e.duration_ms > 0) {
            timed_words += e.word_count;
            timed_ms += *e.duration_ms;
        }
    }
    const double words = static_cast<double>(stats.total_words);
    const double saved = std::max(0.0, words / 40.0 - words / 135.0);
    stats.time_saved_minutes = static_cast<std::uint32_t>(std::min(std::round(saved), 4294967295.0));
    if (timed_ms > 0) {
        const double minutes = static_cast<double>(timed_ms) / 60000.0;
        stats.avg_wpm = static_cast<std::uint64_t>(std::round(static_cast<double>(timed_words) / minutes));
    }
    return stats;
}

std::string new_dictation_id() {
    // The clock's seconds keep ids in time order; the suffix (a counter over a random start) keeps two dictations
    // of the same second apart, across restarts too.
    static std::atomic<std::uint32_t> counter{std::random_device{}()};
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(counter.fetch_add(1)));
    return "rec_" + std::to_string(now_unix_seconds()) + "_" + suffix;
}

nlohmann::ordered_json to_json(const TranscriptEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["timestamp"] = e.timestamp;
    j["text"] = e.text;
    j["word_count"] = e.word_count;
    j["mode"] = e.mode;
    j["latency_ms"] = e.latency_ms ? nlohmann::ordered_json(*e.latency_ms) : nlohmann::ordered_json(nullptr);
    // Written only when known, so that a finished entry of an older version reads back exactly as it was.
    if (e.state) j["state"] = *e.state;
    if (e.error) j["error"] = *e.error;
    if (e.engine) j["engine"] = *e.engine;
    if (e.duration_ms) j["duration_ms"] = *e.duration_ms;
    return j;
}

nlohmann::ordered_json to_json(const HistoryStats& s) {
    nlohmann::ordered_json j;
    j["total_words"] = s.total_words;
    j["total_dictations"] = s.total_dictations;
    j["time_saved_minutes"] = s.time_saved_minutes;
    j["today_count"] = s.today_count;
    j["avg_wpm"] = s.avg_wpm;
    return j;
}

std::filesystem::path HistoryManager::history_path() { return runtime::settings_file_path("history.json"); }

HistoryManager HistoryManager::create() {
    HistoryManager manager;
    manager.shared_->entries = load_entries(manager.shared_->unusable_file_on_disk);
    return manager;
}

bool HistoryManager::save_internal(Shared& shared) {
    const std::filesystem::path path = history_path();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (shared.unusable_file_on_disk) {
        // A damaged history (or one this version cannot read) is kept beside, not overwritten with what memory holds.
        if (auto aside = runtime::keep_unusable_file(path)) {
            runtime::logger("tarnwick_engine::history")
                ->warn("Kept the unreadable history file as {}", runtime::utf8_lossy(aside->string()));
        }
        shared.unusable_file_on_disk = false;
    }
    nlohmann::ordered_json data;
    data["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : shared.entries) data["entries"].push_back(to_json(e));
    // The list stays in memory and the next change writes it all again; the failure is logged so a history that
    // silently stops reaching the disk (full disk, read-only folder) can be traced.
    if (auto written = runtime::write_file_atomic(path, data.dump(2)); !written) {
        runtime::logger("tarnwick_engine::history")->error("Failed to save history: {}", written.error().message());
        return false;
    }
    return true;
}

bool HistoryManager::insert_front(Shared& shared, TranscriptEntry entry) {
    auto& list = shared.entries;
    list.insert(list.begin(), std::move(entry));
    while (list.size() > kMaxEntries) {
        // The clip of an entry that leaves the history has nothing left to be kept for.
        recordings::delete_clip(list.back().id);
        list.pop_back();
    }
    return save_internal(shared);
}

void HistoryManager::add_entry(const std::string& text, const std::string& mode,
                               std::optional<std::uint64_t> latency_ms) const {
    // The file is JSON, which holds only UTF-8: a stray invalid byte is stored as U+FFFD, or every later rewrite of
    // the file would fail to serialise and the history would stop reaching the disk.
    std::string trimmed = runtime::trim_unicode(runtime::utf8_lossy(text));
    if (trimmed.empty()) return;
    const std::uint64_t words = count_words(trimmed);
    const std::uint64_t seconds = now_unix_seconds();
    TranscriptEntry entry;
    entry.id = "rec_" + std::to_string(seconds) + "_" + std::to_string(words);
    entry.timestamp = seconds;
    entry.text = std::move(trimmed);
    entry.word_count = words;
    entry.mode = runtime::utf8_lossy(mode);
    entry.latency_ms = latency_ms;
    {
        std::lock_guard lock(shared_->mutex);
        insert_front(*shared_, std::move(entry));
    }
    notify_change();
}

bool HistoryManager::add_finished(const DictationRecord& record, const std::string& text,
                                  std::optional<std::uint64_t> latency_ms) const {
    std::string trimmed = runtime::trim_unicode(runtime::utf8_lossy(text));
    if (trimmed.empty()) return false;
    const std::uint64_t words = count_words(trimmed);
    const std::string mode = runtime::utf8_lossy(record.mode);
    TranscriptEntry entry;
    entry.id = record.id;
    entry.timestamp = now_unix_seconds();
    entry.text = std::move(trimmed);
    entry.word_count = words;
    entry.mode = mode;
    entry.latency_ms = latency_ms;
    entry.engine = mode;
    entry.duration_ms = record.duration_ms;
    bool written = false;
    {
        std::lock_guard lock(shared_->mutex);
        // A dictation recorded as failed before (interrupted, then finished after all) is one entry, not two.
        std::erase_if(shared_->entries, [&](const TranscriptEntry& e) { return e.id == entry.id; });
        written = insert_front(*shared_, std::move(entry));
    }
    notify_change();
    return written;
}

bool HistoryManager::add_failed(const DictationRecord& record, const std::string& reason,
                                std::optional<std::uint64_t> timestamp) const {
    const std::string mode = runtime::utf8_lossy(record.mode);
    TranscriptEntry entry;
    entry.id = record.id;
    entry.timestamp = timestamp.value_or(now_unix_seconds());
    entry.mode = mode;
    entry.state = kFailedState;
    entry.error = runtime::utf8_lossy(reason);
    entry.engine = mode;
    entry.duration_ms = record.duration_ms;
    bool written = false;
    {
        std::lock_guard lock(shared_->mutex);
        // A failed dictation found late (the start-up recovery) goes where its time puts it, not on top.
        auto& list = shared_->entries;
        std::erase_if(list, [&](const TranscriptEntry& e) { return e.id == entry.id; });
        auto at = std::find_if(list.begin(), list.end(),
                               [&](const TranscriptEntry& e) { return e.timestamp <= entry.timestamp; });
        list.insert(at, std::move(entry));
        while (list.size() > kMaxEntries) {
            recordings::delete_clip(list.back().id);
            list.pop_back();
        }
        written = save_internal(*shared_);
    }
    notify_change();
    return written;
}

std::optional<TranscriptEntry> HistoryManager::edit_entry(const std::string& id,
                                                          const std::function<void(TranscriptEntry&)>& edit,
                                                          bool* written) const {
    std::optional<TranscriptEntry> edited;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = std::find_if(shared_->entries.begin(), shared_->entries.end(),
                               [&](const TranscriptEntry& e) { return e.id == id; });
        if (it == shared_->entries.end()) return std::nullopt;
        edit(*it);
        edited = *it;
        const bool saved = save_internal(*shared_);
        if (written != nullptr) *written = saved;
    }
    notify_change();
    return edited;
}

std::optional<TranscriptEntry> HistoryManager::complete_entry(const std::string& id, const std::string& text,
                                                              std::optional<std::uint64_t> latency_ms,
                                                              const std::string& engine, bool* written) const {
    std::string trimmed = runtime::trim_unicode(runtime::utf8_lossy(text));
    if (trimmed.empty()) return std::nullopt;
    return edit_entry(id, [&](TranscriptEntry& e) {
        e.word_count = count_words(trimmed);
        e.text = trimmed;
        e.latency_ms = latency_ms;
        e.state.reset();
        e.error.reset();
        e.mode = runtime::utf8_lossy(engine);
        e.engine = e.mode;
    }, written);
}

std::optional<TranscriptEntry> HistoryManager::fail_entry(const std::string& id, const std::string& reason,
                                                          const std::string& engine) const {
    return edit_entry(id, [&](TranscriptEntry& e) {
        e.state = kFailedState;
        e.error = runtime::utf8_lossy(reason);
        e.engine = runtime::utf8_lossy(engine);
    });
}

std::optional<TranscriptEntry> HistoryManager::find(const std::string& id) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& e : shared_->entries) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

void HistoryManager::delete_entry(const std::string& id) const {
    {
        std::lock_guard lock(shared_->mutex);
        std::erase_if(shared_->entries, [&](const TranscriptEntry& e) { return e.id == id; });
        recordings::delete_clip(id);
        save_internal(*shared_);
    }
    notify_change();
}

void HistoryManager::on_change(std::function<void()> listener) const {
    std::lock_guard lock(shared_->mutex);
    shared_->on_change = std::move(listener);
}

void HistoryManager::notify_change() const {
    std::function<void()> listener;
    {
        std::lock_guard lock(shared_->mutex);
        listener = shared_->on_change;
    }
    if (listener) listener();
}

void HistoryManager::forget_all() const {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.clear();
    shared_->unusable_file_on_disk = false;  // the reset removed it with the folder
}

std::pair<HistoryStats, std::vector<TranscriptEntry>> HistoryManager::get_stats_and_entries() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<TranscriptEntry> copy = shared_->entries;
    HistoryStats stats = compute_stats(copy, now_unix_seconds());
    return {stats, std::move(copy)};
}

}  // namespace tarnwick::history
