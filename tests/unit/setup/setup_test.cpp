// Offline setup: readiness from disk, the status record, and installations against a local model hub that records
// every request (resume, failures, progress bounds, tier folders, the speech-runtime step).
#include "engine/offline.h"
#include "engine/offline_worker.h"
#include "setup/model_download.h"
#include "setup/setup_status.h"
#include "setup/tiers.h"
#include "support/async_test.h"
#include "support/mock_http_server.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tarnwick::setup {
namespace {

namespace fs = std::filesystem;
using testing::MockHttpServer;
using testing::MockReply;

// Answers the interpreter probe and the library probe ($FAKE_IMPORT_EXIT) and logs every call; anything else (a
// worker start) fails at once.
constexpr const char* FAKE_PYTHON = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_PY_LOG"
case "$1 $2" in
  "-c import sys; sys.exit(0)") exit 0 ;;
  "-c import faster_whisper") exit "${FAKE_IMPORT_EXIT:-0}" ;;
  "-m pip") exit 0 ;;
esac
exit 3
)SH";

using tarnwick::testing::run_task;

std::string targets(const std::vector<testing::RecordedRequest>& requests) {
    std::string out;
    for (const auto& r : requests) out += r.method + " " + r.target + "\n";
    return out;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& fixed : engine::python_candidates(nullptr)) {
            if (fixed.find('/') != std::string::npos && fs::exists(fixed)) {
                GTEST_SKIP() << "a system interpreter at " << fixed << " would be found before the fake one";
            }
        }
        char pattern[] = "/tmp/tarnwick-setup-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "empty");
        std::ofstream(root_ / "bin" / "python3") << FAKE_PYTHON;
        fs::permissions(root_ / "bin" / "python3", fs::perms::owner_all);
        for (const char* name : {"PATH", "HOME", "FAKE_PY_LOG", "FAKE_IMPORT_EXIT", "TARNWICK_MODEL_HUB_URL"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("FAKE_PY_LOG", (root_ / "python.log").c_str(), 1);
        ::setenv("FAKE_IMPORT_EXIT", "0", 1);
        ::setenv("TARNWICK_MODEL_HUB_URL", (hub_.base_url() + "/").c_str(), 1);
        reset_state();
    }

    void TearDown() override {
        if (root_.empty()) return;
        wait_for_preload();
        reset_state();
        set_download_request_timeout(std::chrono::seconds(600));
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(root_);
    }

    static void reset_state() {
        std::lock_guard lock(SETUP_STATUS.mutex);
        SETUP_STATUS.record.reset();
        IS_DOWNLOADING_ATOMIC.store(false);
    }

    // A successful installation preloads the worker on the blocking pool; let it finish before the environment
    // changes under it.
    void wait_for_preload() {
        if (!preload_expected_) return;
        for (int i = 0; i < 2000 && python_calls().find("offline_worker.py") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto& slot = engine::worker_slot();
        std::lock_guard lock(slot.mutex);
        slot.worker.reset();
    }

    fs::path folder(const std::string& name) const {
        return root_ / "home/Library/Application Support/Tarnwick/models" / name;
    }

    // Files of the given sizes (sparse, so a 140 MB model costs nothing).
    void place(const std::string& tier_folder, const std::vector<std::pair<std::string, std::uintmax_t>>& files) {
        fs::create_directories(folder(tier_folder));
        for (const auto& [name, size] : files) {
            std::ofstream(folder(tier_folder) / name);
            fs::resize_file(folder(tier_folder) / name, size);
        }
    }

    void place_complete_small_files(const std::string& tier_folder) {
        place(tier_folder, {{"config.json", 2'250}, {"vocabulary.txt", 414'000}, {"tokenizer.json", 1'980'000}});
    }

    std::string python_calls() const {
        std::ifstream in(root_ / "python.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    SetupStatus status_now() {
        std::lock_guard lock(SETUP_STATUS.mutex);
        return SETUP_STATUS.record.value_or(SetupStatus{});
    }

    // Runs a whole installation the way the start route does and returns the final record.
    SetupStatus install(const std::string& tier) {
        asio::io_context context;
        EXPECT_TRUE(start_background_download_for_tier(context.get_executor(), tier));
        context.run();
        EXPECT_FALSE(IS_DOWNLOADING_ATOMIC.load());
        return status_now();
    }

    MockHttpServer hub_;
    fs::path root_;
    bool preload_expected_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(SetupTest, ReadinessIsReadFromDiskAndTheInterpreterSearch) {
    struct Case {
        std::string name;
        std::string tier;
        std::string folder;
        std::uintmax_t model_bytes;
        bool with_tokenizer;
        bool with_python;
        bool ready;
        std::uint64_t total;
    };
    const std::vector<Case> cases = {
        {"base at the minimum", "base", "base", 100'000'000, true, true, true, 148'000'000},
        {"base one byte short", "base", "base", 99'999'999, true, true, false, 148'000'000},
        {"another name is base", "medium", "base", 100'000'000, true, true, true, 148'000'000},
        {"small at the minimum", "small", "small", 200'000'000, true, true, true, 490'000'000},
        {"small one byte short", "small", "small", 199'999'999, true, true, false, 490'000'000},
        {"a file missing", "base", "base", 150'000'000, false, true, false, 148'000'000},
        {"no interpreter anywhere", "base", "base", 150'000'000, true, false, false, 148'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home/Library");
        reset_state();
        place(c.folder, {{"config.json", 10}, {"vocabulary.txt", 10}, {"model.bin", c.model_bytes}});
        if (c.with_tokenizer) place(c.folder, {{"tokenizer.json", 10}});
        ::setenv("PATH", (root_ / (c.with_python ? "bin" : "empty")).c_str(), 1);
        const auto status = get_setup_status_for_tier(c.tier);
        EXPECT_EQ(status.is_ready, c.ready);
        EXPECT_FALSE(status.is_downloading);
        EXPECT_EQ(status.progress_percent, c.ready ? 100u : 0u);
        EXPECT_EQ(status.downloaded_bytes, 0u);
        EXPECT_EQ(status.total_bytes, c.total);
        EXPECT_EQ(status.current_step, c.ready ? "Ready" : "Not installed");
        EXPECT_EQ(status.current_tier, c.tier);
        EXPECT_EQ(status.error, std::nullopt);
        EXPECT_EQ(status_now(), status) << "the first query's record is kept";
    }
}

TEST_F(SetupTest, StatusJsonListsTheMembersInOrder) {
    EXPECT_EQ(to_json(get_setup_status_for_tier("base")).dump(),
              R"({"is_ready":false,"is_downloading":false,"progress_percent":0,"downloaded_bytes":0,)"
              R"("total_bytes":148000000,"current_step":"Not installed","current_tier":"base","error":null})");
    update_status([](SetupStatus& s) { s.error = "x"; });
    EXPECT_EQ(to_json(status_now())["error"], "x");
}

TEST_F(SetupTest, ModelsFolderFollowsHomeAndIsRelativeWithoutIt) {
    EXPECT_EQ(get_models_dir_for_tier("small"), folder("small"));
    EXPECT_EQ(get_models_dir_for_tier("Small"), folder("base"));
    ::unsetenv("HOME");
    EXPECT_EQ(get_models_dir_for_tier("base"), fs::path("./Library/Application Support/Tarnwick/models/base"));
}

TEST_F(SetupTest, AQueryForAnotherTierAnswersFromDiskAndLeavesTheKeptRecord) {
    const auto base = get_setup_status_for_tier("base");
    EXPECT_FALSE(base.is_ready);
    place("small", {{"config.json", 1}, {"vocabulary.txt", 1}, {"tokenizer.json", 1}, {"model.bin", 250'000'000}});
    const auto small = get_setup_status_for_tier("small");
    EXPECT_TRUE(small.is_ready);
    EXPECT_EQ(small.current_tier, "small");
    EXPECT_EQ(status_now(), base);
    EXPECT_EQ(get_setup_status_for_tier("base"), base);
}

TEST_F(SetupTest, AForgottenRecordIsReadFromDiskAgainButARunningInstallationKeepsIts) {
    place("base", {{"config.json", 1}, {"vocabulary.txt", 1}, {"tokenizer.json", 1}, {"model.bin", 150'000'000}});
    ASSERT_TRUE(get_setup_status_for_tier("base").is_ready);
    fs::remove_all(folder("base"));
    EXPECT_TRUE(get_setup_status_for_tier("base").is_ready) << "the kept record answers until it is forgotten";
    forget_status_unless_installing();
    EXPECT_FALSE(get_setup_status_for_tier("base").is_ready);

    update_status([](SetupStatus& s) { s.current_step = "Downloading model.bin"; });
    IS_DOWNLOADING_ATOMIC = true;
    forget_status_unless_installing();
    IS_DOWNLOADING_ATOMIC = false;
    EXPECT_EQ(status_now().current_step, "Downloading model.bin");
}

TEST_F(SetupTest, UpdateWithoutARecordStartsFromTheDefaultBaseRecord) {
    update_status([](SetupStatus& s) { s.progress_percent = 7; });
    SetupStatus expected;
    expected.current_tier = "base";
    expected.total_bytes = 148'000'000;
    expected.progress_percent = 7;
    EXPECT_EQ(status_now(), expected);
}

TEST_F(SetupTest, FullInstallationFetchesTheFourFilesInOrderAndEndsReady) {
    for (const char* body : {"{\"a\":1}", "vocab", "tokens", "model-bytes"}) hub_.push(MockReply::text(200, body));
    ::setenv("FAKE_IMPORT_EXIT", "1", 1);
    preload_expected_ = true;
    const auto final = install("base");

    EXPECT_EQ(targets(hub_.requests()),
              "GET /Systran/faster-whisper-base/resolve/main/config.json\n"
              "GET /Systran/faster-whisper-base/resolve/main/vocabulary.txt\n"
              "GET /Systran/faster-whisper-base/resolve/main/tokenizer.json\n"
              "GET /Systran/faster-whisper-base/resolve/main/model.bin\n");
    std::ifstream model(folder("base") / "model.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), "model-bytes");
    for (const auto& entry : fs::directory_iterator(folder("base"))) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    SetupStatus expected{true, false, 100, 7 + 5 + 6 + 11, 147'662'500, "Ready", "base", std::nullopt};
    EXPECT_EQ(final, expected);
    // The library probe failed, so pip installed the runtime.
    EXPECT_NE(python_calls().find("-c import faster_whisper\n-m pip install --quiet --no-warn-script-location "
                                  "faster-whisper ctranslate2\n"),
              std::string::npos)
        << python_calls();
}

TEST_F(SetupTest, InstallationKeepsCompleteFilesAndFetchesOnlyWhatIsMissing) {
    struct Case {
        std::string name;
        std::string tier;
        std::string folder;
        std::uintmax_t model_bytes;  // 0: absent
        std::string expected_requests;
    };
    const std::vector<Case> cases = {
        {"three small files present", "base", "base", 0, "GET /Systran/faster-whisper-base/resolve/main/model.bin\n"},
        {"a nine-tenths model stays", "base", "base", 140'000'000, ""},
        {"a too-small model is fetched again", "base", "base", 100'000'000,
         "GET /Systran/faster-whisper-base/resolve/main/model.bin\n"},
        {"another tier name installs base", "tiny", "base", 0,
         "GET /Systran/faster-whisper-base/resolve/main/model.bin\n"},
        {"small has its own repository", "small", "small", 0,
         "GET /Systran/faster-whisper-small/resolve/main/model.bin\n"},
    };
    preload_expected_ = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home/Library");
        reset_state();
        const std::size_t before = hub_.requests().size();
        if (!c.expected_requests.empty()) hub_.push(MockReply::text(200, "0123456789"));
        place_complete_small_files(c.folder);
        if (c.model_bytes) place(c.folder, {{"model.bin", c.model_bytes}});
        const auto final = install(c.tier);
        const auto requests = hub_.requests();
        EXPECT_EQ(targets({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}),
                  c.expected_requests);
        EXPECT_TRUE(final.is_ready);
        EXPECT_EQ(final.current_step, "Ready");
        EXPECT_EQ(final.current_tier, c.tier);
        const std::uint64_t present = 2'250 + 414'000 + 1'980'000;
        EXPECT_EQ(final.downloaded_bytes,
                  c.expected_requests.empty() ? 0 : present + 10)
            << "progress counts the kept files' sizes";
        if (c.expected_requests.empty()) {
            // Nothing fetched: the record went from the start straight to finalising and ready.
            EXPECT_EQ(final.total_bytes, 148'000'000u);
        }
    }
}

TEST_F(SetupTest, FailuresStopTheInstallationAndKeepWhatWasCompleted) {
    struct Case {
        std::string name;
        std::vector<MockReply> replies;  // after a good config.json unless the failure is on the first file
        bool config_first;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"404 on the vocabulary", {MockReply::text(404, "gone")}, true, "Download HTTP error: 404 Not Found"},
        {"body cut short", {MockReply::of(MockReply::Action::TruncateBody, std::string(4000, 'v'))}, true,
         "Error while streaming file chunk"},
        {"stalled body", {MockReply::of(MockReply::Action::HangAfterHeaders, "vvvv")}, true,
         "Error while streaming file chunk"},
        {"connection closed without reply", {MockReply::of(MockReply::Action::Close)}, false,
         "Failed to initiate file download"},
    };
    set_download_request_timeout(std::chrono::milliseconds(1500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home/Library");
        reset_state();
        if (c.config_first) hub_.push(MockReply::text(200, "{}"));
        for (const auto& reply : c.replies) hub_.push(reply);
        auto result = run_task(run_download_pipeline_for_tier("base"));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message().starts_with(c.error_start)) << result.error().debug();
        EXPECT_NE(result.error().cause() != nullptr || result.error().message().starts_with("Download HTTP"), false)
            << "the underlying cause stays attached";
        EXPECT_EQ(fs::exists(folder("base") / "config.json"), c.config_first) << "a completed file stays installed";
        EXPECT_FALSE(fs::exists(folder("base") / "vocabulary.txt"));
    }

    // Through the background task: the generic message, the flag cleared, the progress kept.
    fs::remove_all(root_ / "home/Library");
    reset_state();
    hub_.push(MockReply::text(200, "{}"));
    hub_.push(MockReply::text(404, "gone"));
    const auto final = install("base");
    SetupStatus expected{false, false, 0, 2, 147'662'500, "Downloading Whisper base files...", "base",
                         "Failed to download model files. Please check internet connection."};
    EXPECT_EQ(final, expected);
}

TEST_F(SetupTest, ProgressNeverPassesNinetyFiveWhileDownloading) {
    // Files far larger than the estimates (sparse) push the byte count past the total.
    place("base", {{"config.json", 2'250}, {"vocabulary.txt", 414'000}, {"tokenizer.json", 400'000'000}});
    hub_.push(MockReply::of(MockReply::Action::TruncateBody, std::string(4000, 'm')));
    set_download_request_timeout(std::chrono::milliseconds(1500));
    auto result = run_task(run_download_pipeline_for_tier("base"));
    ASSERT_FALSE(result.has_value());
    const auto status = status_now();
    EXPECT_EQ(status.progress_percent, 95u);
    EXPECT_EQ(status.downloaded_bytes, 2'250u + 414'000u + 400'000'000u + 2'000u);
    EXPECT_EQ(status.current_step, "Downloading Whisper base files...");
}

TEST_F(SetupTest, ASecondStartWhileOneRunsIsRefusedAndChangesNothing) {
    hub_.push(MockReply::of(MockReply::Action::HangAfterHeaders, "cccc"));
    set_download_request_timeout(std::chrono::milliseconds(1000));
    asio::io_context context;
    ASSERT_TRUE(start_background_download_for_tier(context.get_executor(), "small"));
    const auto started = status_now();
    SetupStatus expected{false, true, 0, 0, 490'000'000, "Downloading Whisper small model...", "small", std::nullopt};
    EXPECT_EQ(started, expected);
    EXPECT_FALSE(start_background_download_for_tier(context.get_executor(), "base"));
    EXPECT_EQ(status_now(), started);
    // While it runs, the installing tier answers with its progress and another tier from disk.
    EXPECT_EQ(get_setup_status_for_tier("small"), started);
    EXPECT_EQ(get_setup_status_for_tier("base").current_step, "Not installed");
    context.run();
    EXPECT_FALSE(IS_DOWNLOADING_ATOMIC.load());
    EXPECT_TRUE(status_now().error.has_value());
}

TEST_F(SetupTest, AModelsFolderThatCannotBeCreatedFailsFirst) {
    std::ofstream(root_ / "home" / "Library") << "a file where a folder must go";
    auto result = run_task(run_download_pipeline_for_tier("base"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to create models directory");
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(SetupTest, TheSpeechRuntimeStepProbesThenInstallsAndNeverFails) {
    run_task([]() -> runtime::Task<int> {
        co_await ensure_python_dependencies();
        co_return 0;
    }());
    EXPECT_EQ(python_calls(), "-c import sys; sys.exit(0)\n-c import faster_whisper\n");

    fs::remove(root_ / "python.log");
    ::setenv("PATH", (root_ / "empty").c_str(), 1);
    run_task([]() -> runtime::Task<int> {
        co_await ensure_python_dependencies();
        co_return 0;
    }());
    EXPECT_FALSE(fs::exists(root_ / "python.log")) << "without an interpreter nothing runs";
}

}  // namespace
}  // namespace tarnwick::setup
