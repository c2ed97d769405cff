#include "history/history.h"
#include "history/recordings.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tarnwick::history {
namespace {

using testing::TempHome;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Recordings, IdsNeverBecomeOtherPaths) {
    for (const char* id : {"rec_1765000000_00ab12cd", "rec_1_2", "A-b_9"}) EXPECT_TRUE(recordings::valid_id(id)) << id;
    for (const char* id : {"", "../history", "a/b", "rec 1", "rec.wav", "%2e%2e", "rec\n"}) {
        EXPECT_FALSE(recordings::valid_id(id)) << id;
    }
    EXPECT_FALSE(recordings::valid_id(std::string(65, 'a')));
    TempHome home;
    EXPECT_FALSE(recordings::write_clip("../escape", {1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "Tarnwick" / "escape.wav"));
}

TEST(Recordings, WrittenPrivateFoundAndDeleted) {
    TempHome home;
    const std::string id = new_dictation_id();
    ASSERT_TRUE(recordings::write_clip(id, {1, 2, 3, 4}));
    const auto clip = recordings::find_clip(id);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->path, home.settings_dir() / "recordings" / (id + ".wav"));
    EXPECT_EQ(clip->content_type, "audio/wav");
    EXPECT_EQ(read_text(clip->path), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(mode_of(home.settings_dir() / "recordings"), 0700u);
    EXPECT_EQ(mode_of(clip->path), 0600u);
    // Nothing else is left in the folder: the temporary file was renamed.
    EXPECT_EQ(recordings::list_clips().size(), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.settings_dir() / "recordings"), {}), 1);
    recordings::delete_clip(id);
    EXPECT_FALSE(recordings::find_clip(id));
}

TEST(Recordings, DictationIdsAreUniqueWithinASecond) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(new_dictation_id());
    EXPECT_EQ(ids.size(), 1000u);
    for (const auto& id : ids) EXPECT_TRUE(recordings::valid_id(id)) << id;
}

TEST(Recordings, PruningKeepsFailedAndUnknownClipsAndAgesOutFinishedOnes) {
    const std::uint64_t now = 10'000'000;
    const std::vector<recordings::ClipFile> clips = {
        {"failed_old", {}, "audio/wav", now - 90 * 86400},
        {"unknown_old", {}, "audio/wav", now - 90 * 86400},
        {"done_new", {}, "audio/wav", now - 3600},
        {"done_2d", {}, "audio/wav", now - 2 * 86400},
        {"done_8d", {}, "audio/wav", now - 8 * 86400},
    };
    const std::set<std::string> finished = {"done_new", "done_2d", "done_8d"};
    const std::vector<std::pair<std::uint64_t, std::vector<std::string>>> cases = {
        {0, {"done_new", "done_2d", "done_8d"}},
        {1, {"done_2d", "done_8d"}},
        {7, {"done_8d"}},
        {30, {}},
    };
    for (const auto& [days, gone] : cases) {
        EXPECT_EQ(recordings::clips_to_prune(clips, finished, days, now), gone) << days;
    }
}

TEST(HistoryFailed, AFailedEntryKeepsItsReasonAndTurnsFinishedOnRetry) {
    TempHome home;
    auto history = HistoryManager::create();
    const DictationRecord record{new_dictation_id(), "gemini", 4200};
    ASSERT_TRUE(history.add_failed(record, "Gemini answered 500 Internal"));
    auto entry = HistoryManager::create().find(record.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, "failed");
    EXPECT_EQ(entry->error, "Gemini answered 500 Internal");
    EXPECT_EQ(entry->engine, "gemini");
    EXPECT_EQ(entry->duration_ms, 4200u);
    EXPECT_EQ(history.get_stats_and_entries().first.total_dictations, 0u);

    EXPECT_TRUE(history.fail_entry(record.id, "No network connection", "openai"));
    EXPECT_EQ(history.find(record.id)->error, "No network connection");
    bool written = false;
    entry = history.complete_entry(record.id, "  the words  ", 800, "openai", &written);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(written);
    EXPECT_FALSE(entry->state);
    EXPECT_FALSE(entry->error);
    EXPECT_EQ(entry->text, "the words");
    EXPECT_EQ(entry->word_count, 2u);
    EXPECT_EQ(entry->engine, "openai");
    EXPECT_EQ(HistoryManager::create().get_stats_and_entries().first.total_dictations, 1u);
    EXPECT_FALSE(history.complete_entry("rec_unknown", "text", 1, "gemini"));
}

TEST(HistoryFailed, DeletingAnEntryDeletesItsClip) {
    TempHome home;
    auto history = HistoryManager::create();
    const DictationRecord record{new_dictation_id(), "gemini", 1000};
    ASSERT_TRUE(recordings::write_clip(record.id, {1, 2}));
    history.add_failed(record, "No network connection");
    history.delete_entry(record.id);
    EXPECT_FALSE(recordings::find_clip(record.id));
    EXPECT_FALSE(history.find(record.id));
}

TEST(HistoryFailed, FilesOfTheEarlierFormLoadAndSaveUnchanged) {
    TempHome home;
    const std::string earlier =
        "{\n  \"entries\": [\n    {\n      \"id\": \"rec_1700000000_2\",\n      \"timestamp\": 1700000000,\n"
        "      \"text\": \"hello world\",\n      \"word_count\": 2,\n      \"mode\": \"gemini\",\n"
        "      \"latency_ms\": null\n    }\n  ]\n}";
    std::filesystem::create_directories(home.settings_dir());
    std::ofstream(home.settings_dir() / "history.json", std::ios::binary) << earlier;
    auto history = HistoryManager::create();
    auto [stats, entries] = history.get_stats_and_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].failed());
    EXPECT_FALSE(entries[0].engine);
    EXPECT_EQ(stats.total_dictations, 1u);
    // Rewritten by an unrelated change, the old entry comes out byte for byte as it was.
    history.delete_entry("nothing");
    EXPECT_EQ(read_text(home.settings_dir() / "history.json"), earlier);
}

}  // namespace
}  // namespace tarnwick::history
