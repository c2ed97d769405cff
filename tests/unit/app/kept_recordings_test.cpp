#include "app/kept_recordings.h"
#include "history/recordings.h"
#include "support/async_test.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <deque>

namespace tarnwick::app {
namespace {

using testing::TempHome;

// Answers each attempt from a list, and remembers the engine each one asked for.
class ScriptedTranscriber final : public TranscriberPort {
public:
    runtime::Task<DispatchResult> process(const config::AppConfig& config, WavImage wav) override {
        modes.push_back(config.mode);
        sizes.push_back(wav.size());
        DispatchResult next = answers.front();
        answers.pop_front();
        co_return next;
    }
    runtime::Task<std::optional<std::string>> preview(WavImage) override { co_return std::nullopt; }
    std::deque<DispatchResult> answers;
    std::vector<std::string> modes;
    std::vector<std::size_t> sizes;
};

const WavImage kClip(44 + 32000, 1);  // one second

TEST(KeptRecordings, AClipWithoutItsEntryComesBackAsAFailedDictation) {
    TempHome home;
    const std::string orphan = history::new_dictation_id();
    const std::string done = history::new_dictation_id();
    ASSERT_TRUE(history::recordings::write_clip(orphan, kClip));
    ASSERT_TRUE(history::recordings::write_clip(done, kClip));
    auto history = history::HistoryManager::create();
    // A finished dictation whose clip outlived it (stopped between the history write and the clip's removal).
    ASSERT_TRUE(history.add_finished({done, "gemini", 1000}, "already safe", 5));

    EXPECT_EQ(recover_kept_clips(history, "openai", 0), 1u);
    const auto entry = history::HistoryManager::create().find(orphan);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->failed());
    EXPECT_EQ(entry->error, kStoppedBeforeTranscribed);
    EXPECT_EQ(entry->engine, "openai");
    EXPECT_EQ(entry->duration_ms, 1000u);
    EXPECT_TRUE(history::recordings::find_clip(orphan));  // kept for the retry
    EXPECT_FALSE(history::recordings::find_clip(done));   // nothing is kept by default
    // A second start finds nothing new.
    EXPECT_EQ(recover_kept_clips(history, "openai", 0), 0u);
}

TEST(KeptRecordings, RetryFillsTheEntryOrSaysWhyNot) {
    TempHome home;
    auto config = std::make_shared<config::SharedConfig>(config::AppConfig{});
    auto history = history::HistoryManager::create();
    const std::string id = history::new_dictation_id();
    ASSERT_TRUE(history::recordings::write_clip(id, kClip));
    history.add_failed({id, "gemini", 1000}, "Gemini answered 503 Unavailable");
    auto transcriber = std::make_shared<ScriptedTranscriber>();
    transcriber->answers = {runtime::fail("Gemini API error: down"), std::pair<std::string, std::uint64_t>{"words", 9}};

    auto retry = [&](std::string which, std::string engine) {
        return tarnwick::testing::run_task(retry_kept_dictation(transcriber, history, config, which, engine));
    };
    server::RetryOutcome outcome = retry(id, "");
    EXPECT_TRUE(outcome.found);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Gemini API error: down");
    ASSERT_TRUE(outcome.entry);
    EXPECT_TRUE(outcome.entry->failed());

    outcome = retry(id, "openai");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.entry->text, "words");
    EXPECT_EQ(outcome.entry->engine, "openai");
    EXPECT_EQ(transcriber->modes, (std::vector<std::string>{"gemini", "openai"}));
    EXPECT_EQ(transcriber->sizes, (std::vector<std::size_t>{kClip.size(), kClip.size()}));  // the whole clip
    EXPECT_FALSE(history::recordings::find_clip(id));
    EXPECT_FALSE(retry(id, "").found);  // no clip left to retry
    EXPECT_FALSE(retry("rec_unknown", "").found);
}

}  // namespace
}  // namespace tarnwick::app
