// The offline engine with the real worker script on the system interpreter, and the test stand-in of the speech
// library (pocketsphinx with a phrase grammar): spoken sentences made by espeak-ng come back as written sentences.
#include "engine/offline.h"
#include "engine/offline_worker.h"
#include "process/run.h"
#include "support/async_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tarnwick::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tarnwick::testing::run_task;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RealWorkerScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path source = TARNWICK_SOURCE_DIR;
        std::string missing;
        auto probe = process::run_captured({.program = "/usr/bin/python3", .arguments = {"-c", "import pocketsphinx"}});
        if (!probe || probe->exit_status != 0) {
            missing = "python3-pocketsphinx for /usr/bin/python3";
        }
        for (const char* tool : {"/usr/bin/espeak-ng", "/usr/bin/sox"}) {
            if (!fs::exists(tool)) missing = tool;
        }
        for (const auto& fixed : python_candidates(nullptr)) {
            if (fixed.find('/') != std::string::npos && fs::exists(fixed)) missing = "no interpreter at " + fixed;
        }
        if (!missing.empty()) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "missing: " << missing;
            GTEST_SKIP() << "missing: " << missing;
        }
        char pattern[] = "/tmp/tarnwick-worker-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* dir : {"bin", "tmp", "work", "clips"}) fs::create_directories(root_ / dir);
        fs::create_symlink("/usr/bin/python3", root_ / "bin" / "python3");
        fs::create_symlink(source / "scripts" / "offline_worker.py", root_ / "work" / "offline_worker.py");
        models_ = root_ / "home/Library/Application Support/Tarnwick/models/base";
        fs::create_directories(models_);
        for (const char* file : {"config.json", "model.bin", "tokenizer.json", "vocabulary.txt"}) {
            std::ofstream(models_ / file) << "stand-in";
        }
        for (const char* name : {"PATH", "HOME", "TMPDIR", "PYTHONPATH", "TARNWICK_STANDIN_LOG"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        ::setenv("PYTHONPATH", (source / "tests/fixtures/faster_whisper").c_str(), 1);
        ::setenv("TARNWICK_STANDIN_LOG", (root_ / "standin.jsonl").c_str(), 1);
        saved_cwd_ = fs::current_path();
        fs::current_path(root_ / "work");
    }

    void TearDown() override {
        {
            auto& slot = worker_slot();
            std::lock_guard lock(slot.mutex);
            if (slot.worker) slot.worker->process.kill_and_reap();
            slot.worker.reset();
        }
        if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        if (!root_.empty()) fs::remove_all(root_);
    }

    std::vector<std::uint8_t> speak(const std::string& sentence) {
        const auto raw = root_ / "clips" / "raw.wav";
        const auto clip = root_ / "clips" / "clip.wav";
        auto said =
            process::run_captured({.program = "/usr/bin/espeak-ng", .arguments = {"-w", raw.string(), sentence}});
        EXPECT_TRUE(said && said->exit_status == 0);
        auto converted = process::run_captured(
            {.program = "/usr/bin/sox",
             .arguments = {raw.string(), "-r", "16000", "-c", "1", "-b", "16", clip.string()}});
        EXPECT_TRUE(converted && converted->exit_status == 0);
        return read_bytes(clip);
    }

    std::vector<json> library_calls(const std::string& event) const {
        std::vector<json> out;
        std::ifstream in(root_ / "standin.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto call = json::parse(line);
            if (call["event"] == event) out.push_back(call);
        }
        return out;
    }

    fs::path root_;
    fs::path models_;
    fs::path saved_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(RealWorkerScriptTest, SpokenSentencesComeBackWrittenThroughThePersistentWorker) {
    const std::string prompt = "Use British spelling.\nKeep it short.";
    auto fox = run_task(OfflineEngine::process_audio_offline(
        speak("The quick brown fox jumps over the lazy dog"), prompt, "base", "en"));
    ASSERT_TRUE(fox.has_value()) << fox.error().debug();
    EXPECT_EQ(fox->first, "The quick brown fox jumps over the lazy dog.");

    auto report = run_task(OfflineEngine::process_audio_offline(speak("Please send the report by Friday"), "",
                                                                "base", "auto"));
    ASSERT_TRUE(report.has_value()) << report.error().debug();
    EXPECT_EQ(report->first, "Please send the report by Friday.");

    auto preview = run_task(OfflineEngine::quick_preview_offline(speak("Hello world")));
    EXPECT_EQ(preview, std::optional<std::string>("Hello world."));

    // One model load for the three requests, on the CPU with int8, from the tier's folder only.
    auto loads = library_calls("load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["path"], models_.string());
    EXPECT_EQ(loads[0]["device"], "cpu");
    EXPECT_EQ(loads[0]["compute_type"], "int8");
    EXPECT_EQ(loads[0]["local_files_only"], true);
    auto calls = library_calls("transcribe");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["language"], "en");
    EXPECT_EQ(calls[0]["initial_prompt"], prompt);
    EXPECT_TRUE(calls[1]["language"].is_null()) << "\"auto\" lets the model detect the language";
    EXPECT_TRUE(calls[1]["initial_prompt"].is_null());
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
        // (espeak-ng leaves a sound-server folder there; only clip files matter)
        if (entry.path().filename().string().starts_with("tarnwick_")) ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(RealWorkerScriptTest, TheVocabularyBecomesTheLibrarysInitialPromptAndHotWords) {
    const std::vector<std::string> vocabulary = {"Tarnwick", "O'Brien \"Jr\"", "  "};
    auto with_prompt = run_task(OfflineEngine::process_audio_offline(
        speak("Please send the report by Friday"), "Keep it short.", "base", "en", vocabulary));
    ASSERT_TRUE(with_prompt.has_value()) << with_prompt.error().debug();
    EXPECT_EQ(with_prompt->first, "Please send the report by Friday.");
    auto words_only = run_task(
        OfflineEngine::process_audio_offline(speak("Hello world"), "", "base", "auto", {"Tarnwick"}));
    ASSERT_TRUE(words_only.has_value()) << words_only.error().debug();

    auto calls = library_calls("transcribe");
    ASSERT_EQ(calls.size(), 2u);
    // The words go last: the library keeps the end of an initial prompt that is too long.
    EXPECT_EQ(calls[0]["initial_prompt"], "Keep it short.\nTarnwick, O'Brien \"Jr\"");
    EXPECT_EQ(calls[0]["hotwords"], "Tarnwick, O'Brien \"Jr\"");
    EXPECT_EQ(calls[1]["initial_prompt"], "Tarnwick");

    // A library version without hot words gets the initial prompt alone, and the one-shot form takes the list as
    // its fifth argument.
    const auto clip = root_ / "clips" / "hello.wav";
    {
        const auto bytes = speak("Hello world");
        std::ofstream(clip, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    ::setenv("TARNWICK_STANDIN_WITHOUT_HOTWORDS", "1", 1);
    ::setenv("TARNWICK_MODELS_PATH", models_.c_str(), 1);
    auto run = process::run_captured({.program = "/usr/bin/python3",
                                      .arguments = {(root_ / "work" / "offline_worker.py").string(), clip.string(), "",
                                                    "base", "en", R"(["Tarnwick","line\nbreak"])"}});
    ::unsetenv("TARNWICK_STANDIN_WITHOUT_HOTWORDS");
    ::unsetenv("TARNWICK_MODELS_PATH");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_status, 0) << run->stderr_text;
    EXPECT_EQ(run->stdout_text, "Hello world.\n");
    calls = library_calls("transcribe");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2]["initial_prompt"], "Tarnwick, line\nbreak");
    EXPECT_TRUE(calls[2]["hotwords"].is_null());
}

TEST_F(RealWorkerScriptTest, FailuresOfTheRealScriptReachTheUserAsTheirMessages) {
    const auto clip = speak("Hello world");
    // No model files for the small tier: the worker answers with an error, the one-shot run explains why.
    auto no_model = run_task(OfflineEngine::process_audio_offline(clip, "", "small", "en"));
    ASSERT_FALSE(no_model.has_value());
    EXPECT_TRUE(no_model.error().message().starts_with("Offline transcription error: FileNotFoundError: model files "
                                                       "missing"))
        << no_model.error().message();

    // Without the speech library: the not-initialized message.
    ::setenv("PYTHONPATH", (root_ / "empty").c_str(), 1);
    auto no_library = run_task(OfflineEngine::process_audio_offline(clip, "", "base", "en"));
    ASSERT_FALSE(no_library.has_value());
    EXPECT_EQ(no_library.error().message(), OFFLINE_NOT_INITIALIZED_MESSAGE);
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
        // (espeak-ng leaves a sound-server folder there; only clip files matter)
        if (entry.path().filename().string().starts_with("tarnwick_")) ADD_FAILURE() << "left behind: " << entry.path();
    }
}

}  // namespace
}  // namespace tarnwick::engine
