// Transcript history: every dictation, newest first, capped at 500, kept in memory behind one mutex and rewritten
// whole to $HOME/.config/Tarnwick/history.json after every change; plus the usage statistics. A dictation whose
// transcription failed is an entry too (state "failed", with the reason), so that its kept clip can be retried.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::history {

struct TranscriptEntry {
    std::string id;
    std::uint64_t timestamp = 0;
    std::string text;
    std::uint64_t word_count = 0;
    std::string mode;
    std::optional<std::uint64_t> latency_ms;
    // Absent for a finished dictation; "failed" when it was not transcribed (`error` then says why).
    std::optional<std::string> state;
    std::optional<std::string> error;
    // The engine the dictation went to (a configuration mode value) and the recorded duration. Absent in entries
    // written before they were kept.
    std::optional<std::string> engine;
    std::optional<std::uint64_t> duration_ms;

    bool failed() const { return state.has_value(); }
    bool operator==(const TranscriptEntry&) const = default;
};

inline constexpr const char* kFailedState = "failed";

// What the dictation controller knows of a dictation when it records it.
struct DictationRecord {
    std::string id;  // from new_dictation_id(); names its clip
    std::string mode;
    std::uint64_t duration_ms = 0;
};

// A fresh entry id, "rec_<unix seconds>_<unique suffix>": unlike the older "rec_<seconds>_<words>" ids, no two
// dictations share one, so a kept clip can be named after it. Made of [A-Za-z0-9_] only.
std::string new_dictation_id();

struct HistoryStats {
    std::uint64_t total_words = 0;
    std::uint64_t total_dictations = 0;
    std::uint32_t time_saved_minutes = 0;
    std::uint64_t today_count = 0;
    std::uint64_t avg_wpm = 0;
};

inline constexpr std::size_t kMaxEntries = 500;
// The event-stream message that tells open pages the list changed, so they reload it instead of polling.
inline constexpr std::string_view kChangedEvent = "history:changed";

// Words: maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(const std::string& text);
// Leading and trailing Unicode white space removed.
std::string trim_unicode(const std::string& text);
// Statistics over `entries` at `now_seconds` (Unix time): finished dictations only. The speaking speed is measured:
// the words of the finished entries that know their duration over those durations (0 when there are none).
HistoryStats compute_stats(const std::vector<TranscriptEntry>& entries, std::uint64_t now_seconds);

nlohmann::ordered_json to_json(const TranscriptEntry& entry);
nlohmann::ordered_json to_json(const HistoryStats& stats);

// Cheap copyable handle to the one shared list.
class HistoryManager {
public:
    // Loads the file; any unusable file gives an empty history. Never fails, never writes.
    static HistoryManager create();
    static std::filesystem::path history_path();

    // Adds one entry at the front (blank text ignored), trims the list to 500 and rewrites the file.
    void add_entry(const std::string& text, const std::string& mode, std::optional<std::uint64_t> latency_ms) const;
    // Adds a finished dictation under its own id (blank text ignored). True once the entry is in the file on disk:
    // only then may its clip go.
    bool add_finished(const DictationRecord& record, const std::string& text,
                      std::optional<std::uint64_t> latency_ms) const;
    // Adds a dictation that was not transcribed, with the reason in words. `timestamp` defaults to now.
    bool add_failed(const DictationRecord& record, const std::string& reason,
                    std::optional<std::uint64_t> timestamp = std::nullopt) const;
    // A retried dictation: turns the entry into a finished one with its text (its time stays the dictation's).
    // The entry after the change, or nothing when the id is unknown or the text blank.
    std::optional<TranscriptEntry> complete_entry(const std::string& id, const std::string& text,
                                                  std::optional<std::uint64_t> latency_ms,
                                                  const std::string& engine, bool* written = nullptr) const;
    // A retry that failed again: the entry keeps its failed state with the new reason.
    std::optional<TranscriptEntry> fail_entry(const std::string& id, const std::string& reason,
                                              const std::string& engine) const;
    std::optional<TranscriptEntry> find(const std::string& id) const;
    // Removes every entry with this id and rewrites the file (even when nothing matched); the entry's kept clip goes
    // with it.
    void delete_entry(const std::string& id) const;
    std::pair<HistoryStats, std::vector<TranscriptEntry>> get_stats_and_entries() const;
    // Empties the list in memory without writing (the data reset removes the file itself): otherwise the next
    // add_entry would write every deleted entry back. Tells no listener: the page that asked for the reset reloads.
    void forget_all() const;
    // Called after each change add_entry or delete_entry makes, on the thread that made it, outside the lock.
    void on_change(std::function<void()> listener) const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<TranscriptEntry> entries;
        // The file found at start could not be read as a history: it is kept aside before the first rewrite.
        bool unusable_file_on_disk = false;
        std::function<void()> on_change;
    };
    // Runs the change listener, if any; the caller holds no lock.
    void notify_change() const;
    // True when the file was written.
    static bool save_internal(Shared& shared);
    // Inserts at the front, trims to the cap (the clips of the entries dropped go too) and saves. Lock held.
    static bool insert_front(Shared& shared, TranscriptEntry entry);
    // Applies `edit` to the entry with this id, saves, notifies; the entry after the edit.
    std::optional<TranscriptEntry> edit_entry(const std::string& id, const std::function<void(TranscriptEntry&)>& edit,
                                              bool* written = nullptr) const;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tarnwick::history
