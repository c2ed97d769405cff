// Transcript history: every finished dictation, newest first, capped at 500, kept in memory behind one mutex and
// rewritten whole to $HOME/.config/Tarnwick/history.json after every change; plus the usage statistics.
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

    bool operator==(const TranscriptEntry&) const = default;
};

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
// Statistics over `entries` at `now_seconds` (Unix time).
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
    // Removes every entry with this id and rewrites the file (even when nothing matched).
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
    static void save_internal(Shared& shared);
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tarnwick::history
