#include "history/history.h"
#include "support/async_test.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwick::history {
namespace {

using testing::TempHome;

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_history(const TempHome& home, const std::string& text) {
    std::filesystem::create_directories(home.settings_dir());
    std::ofstream(home.settings_dir() / "history.json", std::ios::binary) << text;
}

TranscriptEntry entry_with(std::uint64_t timestamp, std::uint64_t words) {
    TranscriptEntry entry;
    entry.id = "rec_" + std::to_string(timestamp);
    entry.timestamp = timestamp;
    entry.text = "t";
    entry.word_count = words;
    entry.mode = "offline";
    return entry;
}

TEST(WordCount, UnicodeWhiteSpaceSeparatesWords) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"", 0},
        {"   ", 0},
        {"one", 1},
        {"  two  words  ", 2},
        {"a\u00a0b", 2},           // no-break space
        {"a\u3000b\u2028c", 3},    // ideographic space, line separator
        {"مرحبا بالعالم", 2},
        {"tab\tnew\nline", 3},
        {"emoji👋 here", 2},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(count_words(text), words) << text;
}

TEST(HistoryAdd, TrimsCountsAndBuildsTheId) {
    TempHome home;
    auto history = HistoryManager::create();
    const std::uint64_t before = now_seconds();
    history.add_entry("  hello world  ", "gemini", 420);
    const std::uint64_t after = now_seconds();
    auto [stats, entries] = history.get_stats_and_entries();
    ASSERT_EQ(entries.size(), 1u);
    const TranscriptEntry& e = entries[0];
    EXPECT_EQ(e.text, "hello world");
    EXPECT_EQ(e.word_count, 2u);
    EXPECT_EQ(e.mode, "gemini");
    EXPECT_EQ(e.latency_ms, 420u);
    EXPECT_GE(e.timestamp, before);
    EXPECT_LE(e.timestamp, after);
    EXPECT_EQ(e.id, "rec_" + std::to_string(e.timestamp) + "_2");

    const auto path = home.settings_dir() / "history.json";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string expected = "{\n  \"entries\": [\n    {\n      \"id\": \"" + e.id +
                                 "\",\n      \"timestamp\": " + std::to_string(e.timestamp) +
                                 ",\n      \"text\": \"hello world\",\n      \"word_count\": 2,\n"
                                 "      \"mode\": \"gemini\",\n      \"latency_ms\": 420\n    }\n  ]\n}";
    EXPECT_EQ(read_text(path), expected);
}

TEST(HistoryAdd, BlankTextAddsNothingAndWritesNothing) {
    TempHome home;
    auto history = HistoryManager::create();
    history.add_entry("  \u00a0 ", "offline", std::nullopt);
    EXPECT_TRUE(history.get_stats_and_entries().second.empty());
    EXPECT_FALSE(std::filesystem::exists(home.settings_dir() / "history.json"));
}

TEST(HistoryAdd, InvalidUtf8IsStoredAsReplacementAndTheFileKeepsBeingWritten) {
    TempHome home;
    auto history = HistoryManager::create();
    history.add_entry("caf\xe9 au lait", "off\xfflline", 7);
    history.add_entry("next one", "offline", 9);
    const auto reloaded = HistoryManager::create().get_stats_and_entries().second;
    ASSERT_EQ(reloaded.size(), 2u);
    EXPECT_EQ(reloaded[0].text, "next one");
    EXPECT_EQ(reloaded[1].text, "caf\uFFFD au lait");
    EXPECT_EQ(reloaded[1].word_count, 3u);
    EXPECT_EQ(reloaded[1].mode, "off\uFFFDlline");
}

TEST(HistoryDelete, RemovesEveryMatchAndRewritesEvenWithoutMatch) {
    TempHome home;
    auto history = HistoryManager::create();
    history.add_entry("same words", "offline", std::nullopt);
    history.add_entry("same words", "offline", std::nullopt);
    history.add_entry("three words here", "offline", std::nullopt);
    auto entries = history.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 3u);
    // The two same-second, same-count entries share an id (unless the second changed between them).
    if (entries[1].id == entries[2].id) {
        history.delete_entry(entries[1].id);
        entries = history.get_stats_and_entries().second;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].word_count, 3u);
    }
    std::filesystem::remove(home.settings_dir() / "history.json");
    history.delete_entry("no-such-id");
    EXPECT_TRUE(std::filesystem::exists(home.settings_dir() / "history.json"));
}

TEST(HistoryChange, TheListenerHearsEachAddAndDeleteAfterTheListHasChanged) {
    TempHome home;
    auto history = HistoryManager::create();
    // What the list held each time the listener ran: reading it there also shows the lock is not held.
    std::vector<std::size_t> seen;
    history.on_change([&] { seen.push_back(history.get_stats_and_entries().second.size()); });

    history.add_entry("first words", "offline", std::nullopt);
    history.add_entry("   ", "offline", std::nullopt);  // blank: nothing changed, nobody is told
    history.add_entry("second words here", "gemini", 5);
    const std::string first_id = history.get_stats_and_entries().second.back().id;
    history.delete_entry(first_id);
    history.forget_all();  // the reset's page reloads by itself
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 1}));

    // Every handle shares the listener, as they share the list.
    const HistoryManager copy = history;
    copy.add_entry("from another handle", "offline", std::nullopt);
    EXPECT_EQ(seen.size(), 4u);
}

TEST(HistoryCap, AddingKeeps500LoadingKeepsAll) {
    TempHome home;
    nlohmann::ordered_json data;
    data["entries"] = nlohmann::ordered_json::array();
    for (int i = 0; i < 600; ++i) data["entries"].push_back(to_json(entry_with(1000 + i, 1)));
    write_history(home, data.dump(2));
    auto history = HistoryManager::create();
    EXPECT_EQ(history.get_stats_and_entries().second.size(), 600u);
    history.add_entry("newest", "offline", std::nullopt);
    auto entries = history.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front().text, "newest");
    EXPECT_EQ(entries.back().timestamp, 1000u + 498);  // the oldest ones went
    EXPECT_EQ(HistoryManager::create().get_stats_and_entries().second.size(), 500u);
}

TEST(HistoryStatsTest, RoundingAndRollingDay) {
    EXPECT_EQ(compute_stats({}, 100000).avg_wpm, 0u);
    EXPECT_EQ(compute_stats({}, 100000).time_saved_minutes, 0u);

    const std::vector<std::pair<std::uint64_t, std::uint32_t>> minutes = {{270, 5}, {1, 0}, {0, 0}, {540, 10}};
    // 540 words: 13.5 - 4 = 9.5, a half, rounded away from zero.
    for (const auto& [words, expected] : minutes) {
        EXPECT_EQ(compute_stats({entry_with(1, words)}, 10).time_saved_minutes, expected) << words;
    }

    const std::uint64_t now = 1'000'000;
    const std::vector<TranscriptEntry> entries = {entry_with(now, 1), entry_with(now - 86400, 2),
                                                  entry_with(now - 86401, 3)};
    const HistoryStats s = compute_stats(entries, now);
    EXPECT_EQ(s.total_words, 6u);
    EXPECT_EQ(s.total_dictations, 3u);
    EXPECT_EQ(s.today_count, 2u);
    EXPECT_EQ(s.avg_wpm, 0u);  // no entry knows how long it was spoken
    EXPECT_EQ(compute_stats(entries, 5000).today_count, 3u);  // now below one day: everything counts
}

TEST(HistoryStatsTest, FinishedDictationsOnlyAndTheMeasuredSpeed) {
    auto timed = [](std::uint64_t words, std::uint64_t duration_ms) {
        TranscriptEntry e = entry_with(100, words);
        e.duration_ms = duration_ms;
        return e;
    };
    TranscriptEntry failed = timed(0, 60000);
    failed.state = kFailedState;
    failed.error = "Gemini answered 500 Internal";
    // 150 words over 60 s and 30 words over 30 s: 180 words in 1.5 minutes. The older entry without a duration
    // counts as a dictation but not in the speed; the failed one counts nowhere.
    const HistoryStats s = compute_stats({timed(150, 60000), timed(30, 30000), entry_with(50, 20), failed}, 200);
    EXPECT_EQ(s.total_dictations, 3u);
    EXPECT_EQ(s.total_words, 200u);
    EXPECT_EQ(s.today_count, 3u);
    EXPECT_EQ(s.avg_wpm, 120u);
    EXPECT_EQ(compute_stats({failed}, 200).total_dictations, 0u);
    EXPECT_EQ(compute_stats({failed}, 200).avg_wpm, 0u);
}

std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().filename().string().starts_with(prefix)) out.push_back(item.path());
    }
    return out;
}

TEST(HistoryLoad, InvalidFilesStartEmptyAndAreKeptBesideOnNextChange) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no entries key", R"({"items":[]})"},
        {"entry without mode", R"({"entries":[{"id":"a","timestamp":1,"text":"t","word_count":1}]})"},
        {"wrong type", R"({"entries":[{"id":"a","timestamp":"1","text":"t","word_count":1,"mode":"m"}]})"},
        {"not json", "entries"},
        {"duplicate", R"({"entries":[],"entries":[]})"},
    };
    for (const auto& [name, text] : cases) {
        TempHome home;
        write_history(home, text);
        auto history = HistoryManager::create();
        EXPECT_TRUE(history.get_stats_and_entries().second.empty()) << name;
        EXPECT_EQ(read_text(home.settings_dir() / "history.json"), text) << name;
        history.add_entry("fresh", "offline", std::nullopt);
        EXPECT_EQ(HistoryManager::create().get_stats_and_entries().second.size(), 1u) << name;
        // What was there is not lost: it sits beside the new file, once.
        const auto kept = files_starting_with(home.settings_dir(), "history.json.invalid-");
        ASSERT_EQ(kept.size(), 1u) << name;
        EXPECT_EQ(read_text(kept[0]), text) << name;
        history.add_entry("again", "offline", std::nullopt);
        EXPECT_EQ(files_starting_with(home.settings_dir(), "history.json.invalid-").size(), 1u) << name;
    }
}

TEST(HistoryLoad, AValidFileIsRewrittenWithoutACopy) {
    TempHome home;
    write_history(home, R"({"entries":[]})");
    HistoryManager::create().add_entry("one", "offline", std::nullopt);
    EXPECT_TRUE(files_starting_with(home.settings_dir(), "history.json.invalid-").empty());
}

TEST(HistoryLoad, MissingLatencyLoadsAsNoneAndIsWrittenAsNull) {
    TempHome home;
    write_history(home, R"({"entries":[{"id":"a","timestamp":1,"text":"t","word_count":1,"mode":"m","extra":1}]})");
    auto history = HistoryManager::create();
    auto entries = history.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].latency_ms.has_value());
    history.delete_entry("none");
    const std::string text = read_text(home.settings_dir() / "history.json");
    EXPECT_NE(text.find("\"latency_ms\": null"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(HistorySave, AFailedWriteIsLoggedKeptInMemoryAndWrittenByTheNextChange) {
    TempHome home;
    // A folder where the file belongs: the atomic rename onto it fails whoever runs the test.
    std::filesystem::create_directories(home.settings_dir() / "history.json");
    testing::LogCapture log("tarnwick_engine::history");
    auto history = HistoryManager::create();
    history.add_entry("first words", "gemini", 120);
    const auto errors = log.lines_at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to save history: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].find("first words"), std::string::npos) << "the log holds no dictated text";
    EXPECT_EQ(history.get_stats_and_entries().second.size(), 1u);

    std::filesystem::remove(home.settings_dir() / "history.json");
    history.add_entry("second", "gemini", 80);
    EXPECT_EQ(log.lines_at(spdlog::level::err).size(), 1u);
    const auto reloaded = HistoryManager::create().get_stats_and_entries().second;
    ASSERT_EQ(reloaded.size(), 2u);
    EXPECT_EQ(reloaded[1].text, "first words");
}

}  // namespace
}  // namespace tarnwick::history
