// Offline setup: readiness from disk, the status record, and installations against a local model hub that records
// every request (resume, failures, progress bounds, tier folders, the speech-runtime step).
#include "engine/offline.h"
#include "engine/offline_worker.h"
#include "setup/model_download.h"
#include "setup/setup_status.h"
#include "setup/speech_runtime.h"
#include "setup/tiers.h"
#include "support/async_test.h"
#include "support/mock_http_server.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tarnwick::setup {
namespace {

namespace fs = std::filesystem;
using testing::MockHttpServer;
using testing::MockReply;

// A stand-in interpreter, copied into an environment by "-m venv". Logs every call as "<its path> <args>". The
// speech library imports where a "faster_whisper.installed" mark lies beside the interpreter; the outcomes of
// "-m venv" ($FAKE_VENV) and "-m pip install" ($FAKE_PIP) are scripted; anything else (a worker start) fails. PATH
// holds only the fake, so other programs are named by their full paths.
constexpr const char* FAKE_PYTHON = R"SH(#!/bin/sh
here=${0%/*}
printf '%s %s\n' "$0" "$*" >> "$FAKE_PY_LOG"
case "$1 $2" in
  "-c import sys; sys.exit(0)") exit 0 ;;
  "-c import faster_whisper")
    [ -e "$here/faster_whisper.installed" ] && exit 0
    printf 'Traceback (most recent call last):\n  File "<string>", line 1, in <module>\n' >&2
    if [ -e "$here/faster_whisper.broken" ]; then
      echo "ModuleNotFoundError: No module named 'pocketsphinx'" >&2
    else
      echo "ModuleNotFoundError: No module named 'faster_whisper'" >&2
    fi
    exit 1 ;;
  "-m venv")
    case "${FAKE_VENV:-ok}" in
      no-module) echo "$0: No module named venv" >&2; exit 1 ;;
      no-ensurepip)
        /bin/mkdir -p "$3/bin" && /bin/cp "$0" "$3/bin/python3" && : > "$3/bin/no-pip"
        printf 'The virtual environment was not created successfully because ensurepip is not\navailable.  On Debian/Ubuntu systems, you need to install the python3-venv\npackage using the following command.\n\n    apt install python3.11-venv\n\nFailing command: %s\n' "$3/bin/python3"
        exit 1 ;;
    esac
    /bin/mkdir -p "$3/bin" && /bin/cp "$0" "$3/bin/python3" && echo "home = $here" > "$3/pyvenv.cfg"
    exit 0 ;;
  "-m pip")
    if [ -e "$here/no-pip" ]; then echo "$0: No module named pip" >&2; exit 1; fi
    [ "$3" = "--version" ] && exit 0
    case "${FAKE_PIP:-ok}" in
      404) printf 'ERROR: Could not find a version that satisfies the requirement faster-whisper (from versions: none)\nERROR: No matching distribution found for faster-whisper\n' >&2; exit 1 ;;
      broken) : > "$here/faster_whisper.broken"; exit 0 ;;
      hang) exec /bin/sleep 30 ;;
    esac
    : > "$here/faster_whisper.installed"
    exit 0 ;;
esac
exit 3
)SH";

using tarnwick::testing::run_task;

// Joins the recorded requests as "METHOD target" lines, so a whole sequence of fetches can be
// compared as one string. An empty list gives an empty string, which is how the tests express
// "nothing was fetched".
std::string targets(const std::vector<testing::RecordedRequest>& requests) {
    std::string out;
    for (const auto& r : requests) out += r.method + " " + r.target + "\n";
    return out;
}

// Each test gets a fresh temporary root with a fake interpreter on PATH, a private HOME and the
// model hub URL pointed at the mock server. The variables it overwrites are saved first and
// restored in TearDown. The global setup record and probe memories are cleared at both ends, so no
// test sees another's state.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Candidates that contain a slash name a fixed location rather than a PATH lookup. If one
        // exists on this machine, the search would reach it before the fake, and the logged calls
        // and outcomes the tests expect would not come from the fake script.
        for (const auto& fixed : engine::python_candidates(nullptr)) {
            if (fixed.find('/') != std::string::npos && fs::exists(fixed)) {
                GTEST_SKIP() << "a system interpreter at " << fixed << " would be found before the fake one";
            }
        }
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/tarnwick-setup-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "empty");
        std::ofstream(root_ / "bin" / "python3") << FAKE_PYTHON;
        // owner_all replaces the whole permission set, which leaves the fake script readable,
        // writable and executable by its owner only.
        fs::permissions(root_ / "bin" / "python3", fs::perms::owner_all);
        // Every variable that the fixture or a test changes is recorded here, absent ones as
        // nullopt. That lets TearDown unset a variable that was never set, instead of leaving it
        // set to an empty value.
        for (const char* name : {"PATH", "HOME", "FAKE_PY_LOG", "FAKE_VENV", "FAKE_PIP", "TARNWICK_MODEL_HUB_URL"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("FAKE_PY_LOG", (root_ / "python.log").c_str(), 1);
        ::unsetenv("FAKE_VENV");
        ::unsetenv("FAKE_PIP");
        // By default the fake interpreter on PATH has the speech library. Installations then use
        // it as it is, unless a test removes the mark.
        system_library(true);
        ::setenv("TARNWICK_MODEL_HUB_URL", (hub_.base_url() + "/").c_str(), 1);
        // Cleared before the test body too, since the record and probe memories are process-wide
        // and an earlier test or fixture may have filled them.
        reset_state();
    }

    // An empty root means SetUp skipped before mkdtemp ran, so there is nothing to wait for,
    // restore or delete.
    void TearDown() override {
        if (root_.empty()) return;
        // The preloaded worker was started from an interpreter under root, so it is dropped before
        // root is deleted and the environment is restored.
        wait_for_preload();
        reset_state();
        // Tests shorten the download deadline and the runtime timeouts; the module-wide values are
        // set back so that a later test starts from these baselines.
        set_download_request_timeout(std::chrono::seconds(600));
        set_speech_runtime_timeouts({});
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(root_);
    }

    // Static because it touches only process-wide state. The record is cleared under its own
    // mutex, the downloading flag is lowered, and the remembered library probes and interpreter
    // search are forgotten, as the search test shows.
    static void reset_state() {
        std::lock_guard lock(SETUP_STATUS.mutex);
        SETUP_STATUS.record.reset();
        IS_DOWNLOADING_ATOMIC.store(false);
        forget_speech_library_probes();
    }

    // Whether the machine's own interpreter (the fake on PATH) has the speech library.
    void system_library(bool present) {
        // The fake script checks for this mark beside itself to decide whether "-c import
        // faster_whisper" succeeds.
        const auto mark = root_ / "bin" / "faster_whisper.installed";
        if (present) {
            std::ofstream(mark) << "";
        } else {
            fs::remove(mark);
        }
    }

    // The private environment sits under the fake HOME, beside the models folder, and this is
    // where "-m venv" is expected to build it.
    fs::path environment() const { return root_ / "home/Library/Application Support/Tarnwick/runtime"; }
    std::string env_python() const { return (environment() / "bin" / "python3").string(); }
    std::string system_python() const { return (root_ / "bin" / "python3").string(); }

    // A successful installation preloads the worker on the blocking pool; let it finish before the environment
    // changes under it.
    void wait_for_preload() {
        // Only tests that expect a successful installation set this flag; in every other test
        // nothing was preloaded.
        if (!preload_expected_) return;
        // Polls up to 2000 times at 2 ms, about four seconds in all, until the worker launch shows
        // in the log. The fake script exits 3 for that call, so the launch itself ends quickly.
        for (int i = 0; i < 2000 && python_calls().find("offline_worker.py") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The worker held in the engine's slot is dropped under the slot's mutex, so a later test
        // does not find a worker left over from this one.
        auto& slot = engine::worker_slot();
        std::lock_guard lock(slot.mutex);
        slot.worker.reset();
    }

    // Matches the folder that get_models_dir_for_tier is expected to return under the fake HOME,
    // as the models-folder test checks.
    fs::path folder(const std::string& name) const {
        return root_ / "home/Library/Application Support/Tarnwick/models" / name;
    }

    // Files of the given sizes (sparse, so a 140 MB model costs nothing).
    void place(const std::string& tier_folder, const std::vector<std::pair<std::string, std::uintmax_t>>& files) {
        fs::create_directories(folder(tier_folder));
        for (const auto& [name, size] : files) {
            // Opening the stream creates the file, or truncates an existing one, and resize_file
            // then sets its exact size. Placing a file again therefore shrinks it as well as grows
            // it.
            std::ofstream(folder(tier_folder) / name);
            fs::resize_file(folder(tier_folder) / name, size);
        }
    }

    void place_complete_small_files(const std::string& tier_folder) {
        // Together these three files come to 2,250 + 414,000 + 1,980,000 = 2,396,250 bytes, which
        // the fetch-only-what-is-missing test expects to see counted as progress.
        place(tier_folder, {{"config.json", 2'250}, {"vocabulary.txt", 414'000}, {"tokenizer.json", 1'980'000}});
    }

    // The interpreter calls so far, with the test's folder shown as "<root>".
    std::string python_calls() const {
        // If no interpreter has run yet, the log does not exist and the result is an empty string.
        std::ifstream in(root_ / "python.log");
        std::stringstream text;
        text << in.rdbuf();
        std::string calls = text.str();
        const std::string root = root_.string();
        // Each search resumes where the replacement starts. The "<root>" text cannot contain the
        // absolute root path, so no occurrence is skipped and none is matched twice.
        for (auto at = calls.find(root); at != std::string::npos; at = calls.find(root, at)) {
            calls.replace(at, root.size(), "<root>");
        }
        return calls;
    }

    SetupStatus status_now() {
        std::lock_guard lock(SETUP_STATUS.mutex);
        // The copy is taken under the lock. When no record is kept, the result is a
        // default-constructed status, not an error.
        return SETUP_STATUS.record.value_or(SetupStatus{});
    }

    // Runs a whole installation the way the start route does and returns the final record.
    SetupStatus install(const std::string& tier) {
        // A private io_context is used so that run() returns only once all the work that the start
        // scheduled, downloads and runtime step included, has finished. Only then can the flag be
        // expected to be down.
        asio::io_context context;
        EXPECT_TRUE(start_background_download_for_tier(context.get_executor(), tier));
        context.run();
        EXPECT_FALSE(IS_DOWNLOADING_ATOMIC.load());
        return status_now();
    }

    // Declared before the other members, so the mock hub exists by the time SetUp reads its
    // base_url, and it outlives the test body.
    MockHttpServer hub_;
    fs::path root_;
    bool preload_expected_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(SetupTest, ReadinessIsReadFromDiskAndTheSpeechLibraryOfTheWorkersInterpreter) {
    struct Case {
        std::string name;
        std::string tier;
        std::string folder;
        std::uintmax_t model_bytes;
        bool with_tokenizer;
        bool with_python;
        bool ready;
        std::uint64_t total;
        bool with_library = true;
    };
    // The worked bounds are: base is ready at 100,000,000 bytes of model.bin and not at
    // 99,999,999, and small at 200,000,000 and not at 199,999,999. The tier "medium" reads the
    // base folder, yet reports its own name together with base's total.
    const std::vector<Case> cases = {
        {"base at the minimum", "base", "base", 100'000'000, true, true, true, 148'000'000},
        {"base one byte short", "base", "base", 99'999'999, true, true, false, 148'000'000},
        {"another name is base", "medium", "base", 100'000'000, true, true, true, 148'000'000},
        {"small at the minimum", "small", "small", 200'000'000, true, true, true, 490'000'000},
        {"small one byte short", "small", "small", 199'999'999, true, true, false, 490'000'000},
        {"a file missing", "base", "base", 150'000'000, false, true, false, 148'000'000},
        {"no interpreter anywhere", "base", "base", 150'000'000, true, false, false, 148'000'000},
        {"the speech library does not import", "base", "base", 150'000'000, true, true, false, 148'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole Library tree goes, the private environment included, so each case starts
        // without the previous case's folders.
        fs::remove_all(root_ / "home/Library");
        reset_state();
        place(c.folder, {{"config.json", 10}, {"vocabulary.txt", 10}, {"model.bin", c.model_bytes}});
        if (c.with_tokenizer) place(c.folder, {{"tokenizer.json", 10}});
        system_library(c.with_library);
        ::setenv("PATH", (root_ / (c.with_python ? "bin" : "empty")).c_str(), 1);
        const auto status = get_setup_status_for_tier(c.tier);
        EXPECT_EQ(status.is_ready, c.ready);
        EXPECT_FALSE(status.is_downloading);
        EXPECT_EQ(status.progress_percent, c.ready ? 100u : 0u);
        // A status read from disk counts no downloaded bytes, even when the files are complete.
        EXPECT_EQ(status.downloaded_bytes, 0u);
        EXPECT_EQ(status.total_bytes, c.total);
        EXPECT_EQ(status.current_step, c.ready ? "Ready" : "Not installed");
        EXPECT_EQ(status.current_tier, c.tier);
        EXPECT_EQ(status.error, std::nullopt);
        // The first query stores its answer as the kept record, so a later poll returns the same
        // record.
        EXPECT_EQ(status_now(), status) << "the first query's record is kept";
    }
}

TEST_F(SetupTest, TheLibraryProbeIsRememberedPerInterpreterAndAFailureOnlyBriefly) {
    place("base", {{"config.json", 1}, {"vocabulary.txt", 1}, {"tokenizer.json", 1}, {"model.bin", 150'000'000}});
    auto probes = [this] {
        const std::string calls = python_calls();
        std::size_t count = 0;
        // The search restarts one past each match, so every probe line in the log is counted
        // exactly once.
        for (auto at = calls.find("-c import faster_whisper"); at != std::string::npos;
             at = calls.find("-c import faster_whisper", at + 1)) {
            ++count;
        }
        return count;
    };
    auto ready_from_disk = [] { return status_from_disk("base").is_ready; };

    EXPECT_TRUE(ready_from_disk());
    EXPECT_TRUE(ready_from_disk());
    // Two readiness checks yield one import line, so the second check reused the remembered
    // success.
    EXPECT_EQ(probes(), 1u) << "a success is remembered: polls run no second import";

    system_library(false);
    // The mark is gone, yet the status still reads ready, because the remembered success is not
    // checked again.
    EXPECT_TRUE(ready_from_disk()) << "remembered until an installation or a reset forgets it";
    forget_speech_library_probes();
    EXPECT_FALSE(ready_from_disk());
    EXPECT_FALSE(ready_from_disk());
    // After the forget, two failed checks add only one import, so the failure was remembered as
    // well.
    EXPECT_EQ(probes(), 2u) << "a failure is remembered briefly too";

    // The library appears (installed by hand): seen once the failure's short memory has passed, without a restart.
    set_speech_runtime_timeouts({.failed_probe_memory = std::chrono::milliseconds(50)});
    system_library(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_TRUE(ready_from_disk());
    EXPECT_EQ(probes(), 3u);
}

// Every status poll asks whether the worker's interpreter exists; a version manager's wrapper takes a good part of a
// second to start, so the search is remembered until something it depends on changes.
TEST_F(SetupTest, TheInterpreterSearchIsRememberedUntilPathHomeAnInstallationOrAResetChangeIt) {
    place("base", {{"config.json", 1}, {"vocabulary.txt", 1}, {"tokenizer.json", 1}, {"model.bin", 150'000'000}});
    auto searches = [this] {
        const std::string calls = python_calls();
        std::size_t count = 0;
        // Counts the fake's "-c import sys; sys.exit(0)" calls, which are the interpreter search's
        // existence checks.
        for (auto at = calls.find("-c import sys; sys.exit(0)"); at != std::string::npos;
             at = calls.find("-c import sys; sys.exit(0)", at + 1)) {
            ++count;
        }
        return count;
    };
    auto ready = [] { return status_from_disk("base").is_ready; };

    EXPECT_TRUE(ready());
    EXPECT_TRUE(ready());
    EXPECT_TRUE(ready());
    EXPECT_EQ(searches(), 1u) << "polls start no interpreter once it is known";

    ::setenv("PATH", ((root_ / "empty").string() + ":" + (root_ / "bin").string()).c_str(), 1);
    // The new PATH still leads to the same fake interpreter, but the changed value alone forces
    // one new search.
    EXPECT_TRUE(ready());
    EXPECT_EQ(searches(), 2u) << "a changed PATH is searched again";
    EXPECT_TRUE(ready());
    EXPECT_EQ(searches(), 2u);

    // Forgetting the probes also drops the remembered search, so the next poll searches again.
    forget_speech_library_probes();  // as the data reset does
    EXPECT_TRUE(ready());
    EXPECT_EQ(searches(), 3u);

    // Here the system interpreter already has the library, so no environment is made. Even so, the
    // next poll searches once more.
    ASSERT_TRUE(ensure_speech_runtime().has_value());
    const auto after_install = searches();
    EXPECT_TRUE(ready());
    EXPECT_EQ(searches(), after_install + 1) << "an installation may have made the private environment";

    // An interpreter found first under HOME, then removed: the next poll finds the one on PATH.
    const auto shim = root_ / "home/.pyenv/shims/python3";
    fs::create_directories(shim.parent_path());
    fs::copy_file(root_ / "bin" / "python3", shim);
    std::ofstream(root_ / "home/.pyenv/shims/faster_whisper.installed") << "";
    forget_speech_library_probes();
    // With the probes forgotten, the search tries the shim under HOME before PATH. The log below
    // confirms that the library probe ran against the shim.
    EXPECT_TRUE(ready());
    EXPECT_NE(python_calls().find("<root>/home/.pyenv/shims/python3 -c import faster_whisper"), std::string::npos);
    fs::remove(shim);
    const auto before_removal = searches();
    EXPECT_TRUE(ready()) << "the interpreter on PATH is found once the remembered one has gone";
    EXPECT_EQ(searches(), before_removal + 1);
    const std::string calls = python_calls();
    // The program of the last search is read as the text between the preceding newline and the
    // last " -c import sys" match.
    const auto last_search = calls.rfind(" -c import sys; sys.exit(0)");
    EXPECT_EQ(calls.substr(calls.rfind('\n', last_search) + 1, last_search - calls.rfind('\n', last_search) - 1),
              "<root>/bin/python3");

    // None anywhere: believed only briefly, so an interpreter installed by hand is seen without a restart.
    set_speech_runtime_timeouts({.failed_probe_memory = std::chrono::milliseconds(500)});
    ::setenv("PATH", (root_ / "empty").c_str(), 1);
    // PATH holds only the empty folder, so the search fails, and that failure is kept for 500 ms.
    EXPECT_FALSE(ready());
    fs::copy_file(root_ / "bin" / "python3", root_ / "empty" / "python3");
    std::ofstream(root_ / "empty" / "faster_whisper.installed") << "";
    EXPECT_FALSE(ready()) << "the search's failure is remembered for a moment";
    // Sleeping 600 ms outlasts the 500 ms memory, so the next poll searches again and finds the
    // interpreter that was copied in.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(ready());
}

TEST_F(SetupTest, StatusJsonListsTheMembersInOrder) {
    // The members are written in a fixed order, and an absent error is written as null rather than
    // left out.
    EXPECT_EQ(to_json(get_setup_status_for_tier("base")).dump(),
              R"({"is_ready":false,"is_downloading":false,"progress_percent":0,"downloaded_bytes":0,)"
              R"("total_bytes":148000000,"current_step":"Not installed","current_tier":"base","error":null})");
    // update_status changes the kept record in place; here it sets only the error.
    update_status([](SetupStatus& s) { s.error = "x"; });
    EXPECT_EQ(to_json(status_now())["error"], "x");
}

TEST_F(SetupTest, ModelsFolderFollowsHomeAndIsRelativeWithoutIt) {
    EXPECT_EQ(get_models_dir_for_tier("small"), folder("small"));
    // Tier names are matched by case, so "Small" falls back to the base folder.
    EXPECT_EQ(get_models_dir_for_tier("Small"), folder("base"));
    ::unsetenv("HOME");
    // Without HOME, the path is built from "." and so becomes relative to the working directory.
    EXPECT_EQ(get_models_dir_for_tier("base"), fs::path("./Library/Application Support/Tarnwick/models/base"));
}

TEST_F(SetupTest, AQueryForAnotherTierAnswersFromDiskAndLeavesTheKeptRecord) {
    const auto base = get_setup_status_for_tier("base");
    EXPECT_FALSE(base.is_ready);
    place("small", {{"config.json", 1}, {"vocabulary.txt", 1}, {"tokenizer.json", 1}, {"model.bin", 250'000'000}});
    const auto small = get_setup_status_for_tier("small");
    EXPECT_TRUE(small.is_ready);
    EXPECT_EQ(small.current_tier, "small");
    // A query for another tier is answered from disk and does not replace the kept base record.
    EXPECT_EQ(status_now(), base);
    EXPECT_EQ(get_setup_status_for_tier("base"), base);
}

TEST_F(SetupTest, TheKeptRecordGivesWayWhenTheDiskNoLongerAgreesUnlessItShowsAnInstallationOrAFailure) {
    place("base", {{"config.json", 1}, {"vocabulary.txt", 1}, {"tokenizer.json", 1}, {"model.bin", 150'000'000}});
    update_status([](SetupStatus& s) {
        s.is_ready = true;
        s.progress_percent = 100;
        s.current_step = "Ready";
        s.downloaded_bytes = 1234;
    });
    const auto finished = status_now();
    // A status from disk would count no downloaded bytes. Equality with the 1234 set above shows
    // the kept record was returned.
    EXPECT_EQ(get_setup_status_for_tier("base"), finished) << "kept, byte counts and all, while the runtime works";

    system_library(false);
    forget_speech_library_probes();
    // The library no longer imports, so the ready record gives way to a disk status, which is also
    // stored as the record.
    EXPECT_FALSE(get_setup_status_for_tier("base").is_ready) << "no Ready once the library no longer imports";
    EXPECT_EQ(status_now().current_step, "Not installed");
    EXPECT_FALSE(get_setup_status_for_tier("base").is_ready);
    system_library(true);
    forget_speech_library_probes();
    EXPECT_TRUE(get_setup_status_for_tier("base").is_ready) << "Ready once it does, without a restart";

    update_status([](SetupStatus& s) {
        s.is_ready = false;
        s.error = "Failed to download model files. Please check internet connection.";
    });
    // A record that carries an error is returned as it is, even though the disk shows complete
    // files.
    EXPECT_EQ(get_setup_status_for_tier("base").error, status_now().error) << "a failure stays shown until a retry";
    update_status([](SetupStatus& s) { s.error = std::nullopt; });

    fs::remove_all(folder("base"));
    // The folder is gone and nothing is installing, so the kept record is dropped and the next
    // query reads the disk.
    forget_status_unless_installing();
    EXPECT_FALSE(get_setup_status_for_tier("base").is_ready);

    update_status([](SetupStatus& s) { s.current_step = "Downloading model.bin"; });
    IS_DOWNLOADING_ATOMIC = true;
    // While the downloading flag is up, the forget does nothing and the in-progress step survives.
    forget_status_unless_installing();
    IS_DOWNLOADING_ATOMIC = false;
    EXPECT_EQ(status_now().current_step, "Downloading model.bin");
}

TEST_F(SetupTest, UpdateWithoutARecordStartsFromTheDefaultBaseRecord) {
    // With no record kept, update_status starts from base's default record (tier "base", total
    // 148,000,000) and then applies the change, here a progress of 7.
    update_status([](SetupStatus& s) { s.progress_percent = 7; });
    SetupStatus expected;
    expected.current_tier = "base";
    expected.total_bytes = 148'000'000;
    expected.progress_percent = 7;
    EXPECT_EQ(status_now(), expected);
}

TEST_F(SetupTest, FullInstallationFetchesTheFourFilesInOrderAndEndsReady) {
    // The replies are queued in fetch order. Their lengths, 7 + 5 + 6 + 11 = 29 bytes, become the
    // downloaded count expected below.
    for (const char* body : {"{\"a\":1}", "vocab", "tokens", "model-bytes"}) hub_.push(MockReply::text(200, body));
    system_library(false);
    preload_expected_ = true;
    const auto final = install("base");

    EXPECT_EQ(targets(hub_.requests()),
              "GET /Systran/faster-whisper-base/resolve/main/config.json\n"
              "GET /Systran/faster-whisper-base/resolve/main/vocabulary.txt\n"
              "GET /Systran/faster-whisper-base/resolve/main/tokenizer.json\n"
              "GET /Systran/faster-whisper-base/resolve/main/model.bin\n");
    std::ifstream model(folder("base") / "model.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), "model-bytes");
    // After a successful fetch, no file with a .tmp extension is left in the folder.
    for (const auto& entry : fs::directory_iterator(folder("base"))) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    // Aggregate order is is_ready, is_downloading, progress_percent, downloaded_bytes,
    // total_bytes, current_step, current_tier, error. That is the same order the JSON test lists.
    SetupStatus expected{true, false, 100, 7 + 5 + 6 + 11, 147'662'500, "Ready", "base", std::nullopt};
    EXPECT_EQ(final, expected);
    // The machine's interpreter lacks the library, so the private environment was made with it and the library
    // installed there with the environment's own pip; the worker then runs the environment's interpreter.
    const std::string env = "<root>/home/Library/Application Support/Tarnwick/runtime";
    const std::string calls = python_calls();
    const std::string expected_steps = "<root>/bin/python3 -c import faster_whisper\n"
                                       "<root>/bin/python3 -m venv " + env + "\n" +
                                       env + "/bin/python3 -c import sys; sys.exit(0)\n" +
                                       env + "/bin/python3 -m pip --version\n" +
                                       env + "/bin/python3 -m pip install --quiet --no-warn-script-location "
                                             "faster-whisper ctranslate2\n" +
                                       env + "/bin/python3 -c import sys; sys.exit(0)\n" +
                                       env + "/bin/python3 -c import faster_whisper\n";
    // find, not equality, because other calls may come before this run of steps in the log.
    EXPECT_NE(calls.find(expected_steps), std::string::npos) << calls;
    wait_for_preload();
    // Each expected worker launch line is the environment's interpreter followed by the resolved
    // script path.
    const std::string worker = engine::OfflineEngine::resolve_script_path("offline_worker.py");
    EXPECT_NE(python_calls().find(env + "/bin/python3 " + worker), std::string::npos)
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
        // A 10-byte reply is queued only when a fetch is expected, so a request that should not
        // happen would find no reply waiting.
        if (!c.expected_requests.empty()) hub_.push(MockReply::text(200, "0123456789"));
        place_complete_small_files(c.folder);
        if (c.model_bytes) place(c.folder, {{"model.bin", c.model_bytes}});
        const auto final = install(c.tier);
        const auto requests = hub_.requests();
        // Only the requests made in this case are compared, from the count taken before it
        // started.
        EXPECT_EQ(targets({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}),
                  c.expected_requests);
        EXPECT_TRUE(final.is_ready);
        EXPECT_EQ(final.current_step, "Ready");
        EXPECT_EQ(final.current_tier, c.tier);
        const std::uint64_t present = 2'250 + 414'000 + 1'980'000;
        // When model.bin is fetched, the count is 2,396,250 kept bytes plus the 10 fetched,
        // 2,396,260 in all. When nothing is fetched, it stays at 0.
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
    // A 1500 ms deadline bounds the stalled-body case, so that a hung reply ends as a streaming
    // error.
    set_download_request_timeout(std::chrono::milliseconds(1500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home/Library");
        reset_state();
        // In most cases config.json succeeds first, so the failure lands on vocabulary.txt. The
        // close case fails on the very first file.
        if (c.config_first) hub_.push(MockReply::text(200, "{}"));
        for (const auto& reply : c.replies) hub_.push(reply);
        auto result = run_task(run_download_pipeline_for_tier("base"));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message().starts_with(c.error_start)) << result.error().debug();
        // Either a cause is attached to the error, or the message is itself an HTTP status error,
        // which needs no cause.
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
    // Only the 2-byte "{}" was counted before the 404. Progress stays at 0, and the background
    // task reports the generic message rather than the pipeline's own.
    SetupStatus expected{false, false, 0, 2, 147'662'500, "Downloading Whisper base files...", "base",
                         "Failed to download model files. Please check internet connection."};
    EXPECT_EQ(final, expected);
}

TEST_F(SetupTest, ProgressNeverPassesNinetyFiveWhileDownloading) {
    // Files far larger than the estimates (sparse) push the byte count past the total.
    place("base", {{"config.json", 2'250}, {"vocabulary.txt", 414'000}, {"tokenizer.json", 400'000'000}});
    // The three small files are present, so only model.bin is requested, and its cut-short body
    // fails the pipeline after some bytes were counted.
    hub_.push(MockReply::of(MockReply::Action::TruncateBody, std::string(4000, 'm')));
    set_download_request_timeout(std::chrono::milliseconds(1500));
    auto result = run_task(run_download_pipeline_for_tier("base"));
    ASSERT_FALSE(result.has_value());
    const auto status = status_now();
    // The kept sizes far exceed the total, yet the percentage stops at 95 while the download is
    // running.
    EXPECT_EQ(status.progress_percent, 95u);
    EXPECT_EQ(status.downloaded_bytes, 2'250u + 414'000u + 400'000'000u + 2'000u);
    EXPECT_EQ(status.current_step, "Downloading Whisper base files...");
}

TEST_F(SetupTest, ASecondStartWhileOneRunsIsRefusedAndChangesNothing) {
    hub_.push(MockReply::of(MockReply::Action::HangAfterHeaders, "cccc"));
    set_download_request_timeout(std::chrono::milliseconds(1000));
    asio::io_context context;
    // The start writes the downloading record before the context runs, so it can be read right
    // away.
    ASSERT_TRUE(start_background_download_for_tier(context.get_executor(), "small"));
    const auto started = status_now();
    SetupStatus expected{false, true, 0, 0, 490'000'000, "Downloading Whisper small model...", "small", std::nullopt};
    EXPECT_EQ(started, expected);
    // The flag is already up, so a second start for another tier returns false and leaves the
    // record untouched.
    EXPECT_FALSE(start_background_download_for_tier(context.get_executor(), "base"));
    EXPECT_EQ(status_now(), started);
    // While it runs, the installing tier answers with its progress and another tier from disk.
    EXPECT_EQ(get_setup_status_for_tier("small"), started);
    EXPECT_EQ(get_setup_status_for_tier("base").current_step, "Not installed");
    // The stalled body outlasts the 1000 ms deadline, so the run ends with an error and the flag
    // lowered.
    context.run();
    EXPECT_FALSE(IS_DOWNLOADING_ATOMIC.load());
    EXPECT_TRUE(status_now().error.has_value());
}

TEST_F(SetupTest, AModelsFolderThatIsAFileFailsFirstWithAMessageThatSaysSo) {
    fs::create_directories(root_ / "home/Library/Application Support/Tarnwick");
    std::ofstream(root_ / "home/Library/Application Support/Tarnwick/models") << "a file where a folder must go";
    auto result = run_task(run_download_pipeline_for_tier("base"));
    ASSERT_FALSE(result.has_value());
    // Creating the models folder fails before any request, so the hub sees none.
    EXPECT_EQ(result.error().message(), "Failed to create models directory");
    EXPECT_TRUE(hub_.requests().empty());

    const auto failed = install("base");
    EXPECT_FALSE(failed.is_ready);
    EXPECT_FALSE(failed.is_downloading);
    // The background task's message adds the path and the operating system's reason to the
    // pipeline's message.
    EXPECT_EQ(failed.error, "Failed to create models directory: " + folder("base").string() + ": Not a directory");
    EXPECT_FALSE(get_setup_status_for_tier("base").is_ready);

    // With the file gone, the next attempt installs.
    fs::remove(root_ / "home/Library/Application Support/Tarnwick/models");
    for (const char* body : {"{}", "v", "t", "m"}) hub_.push(MockReply::text(200, body));
    preload_expected_ = true;
    EXPECT_TRUE(install("base").is_ready);
}

TEST_F(SetupTest, AnInterpreterThatHasTheLibraryIsUsedAsItIs) {
    ASSERT_TRUE(ensure_speech_runtime().has_value());
    // The search check and one import are all the calls made here: no venv and no pip.
    EXPECT_EQ(python_calls(), "<root>/bin/python3 -c import sys; sys.exit(0)\n"
                              "<root>/bin/python3 -c import faster_whisper\n");
    EXPECT_FALSE(fs::exists(environment())) << "no second copy of the library";
}

// Every fault ends in a message that says what failed, leaves nothing that the interpreter search would pick up
// half-made, and a later run (once the cause is gone) ends with the library importable in the private environment.
TEST_F(SetupTest, SpeechRuntimeFaultsEndInAClearErrorAndARetryRepairs) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;  // the whole message, or its start when it ends with "..."
    };
    const std::vector<Case> cases = {
        {"the index has no such package", [] { ::setenv("FAKE_PIP", "404", 1); },
         "Failed to install the speech runtime with pip: ERROR: No matching distribution found for faster-whisper"},
        {"the package installs but does not import", [] { ::setenv("FAKE_PIP", "broken", 1); },
         "The speech runtime was installed but does not load: ModuleNotFoundError: No module named 'pocketsphinx'"},
        {"pip never ends", [] {
             ::setenv("FAKE_PIP", "hang", 1);
             // A 300 ms deadline against the fake's 30-second sleep makes pip time out.
             set_speech_runtime_timeouts({.pip_install = std::chrono::milliseconds(300)});
         },
         "Failed to install the speech runtime with pip: no answer before the deadline (timed out)"},
        {"no venv module", [] { ::setenv("FAKE_VENV", "no-module", 1); },
         "Could not create the speech runtime environment: <root>/bin/python3: No module named venv"},
        {"venv without ensurepip", [] { ::setenv("FAKE_VENV", "no-ensurepip", 1); },
         "Could not create the speech runtime environment: The virtual environment was not created successfully "
         "because ensurepip is not available.  On Debian/Ubuntu systems, you need to install the python3-venv package "
         "using the following command."},
        {"no python3 anywhere", [this] { ::setenv("PATH", (root_ / "empty").c_str(), 1); }, NO_INTERPRETER_MESSAGE},
        {"an environment folder without an interpreter", [this] {
             // A folder without an interpreter expects the first run to succeed anyway, since an
             // empty expected error means success.
             fs::create_directories(environment() / "lib");
             std::ofstream(environment() / "pyvenv.cfg") << "home = /nowhere\n";
         },
         ""},
        {"an environment whose pip is missing", [this] {
             fs::create_directories(environment() / "bin");
             fs::copy_file(system_python(), env_python());
             // The fake refuses "-m pip" wherever this mark lies beside it, so this environment
             // has an interpreter but no working pip.
             std::ofstream(environment() / "bin" / "no-pip") << "";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home/Library");
        // The log is deleted so that python_calls in a failure message shows only this case's
        // calls.
        fs::remove(root_ / "python.log");
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::unsetenv("FAKE_PIP");
        ::unsetenv("FAKE_VENV");
        set_speech_runtime_timeouts({});
        reset_state();
        system_library(false);
        c.arrange();

        auto first = ensure_speech_runtime();
        if (c.error.empty()) {
            EXPECT_TRUE(first.has_value()) << first.error().message() << "\n" << python_calls();
        } else {
            ASSERT_FALSE(first.has_value());
            std::string message = first.error().message();
            const auto root = root_.string();
            // Only the first occurrence of the root path in the message is replaced with "<root>".
            if (auto at = message.find(root); at != std::string::npos) message.replace(at, root.size(), "<root>");
            EXPECT_EQ(message, c.error);
            // The worker's interpreter (whatever the search finds now) still lacks the library: never ready.
            auto python = engine::OfflineEngine::resolve_system_python();
            // Whatever interpreter the search now finds, it must not import the library, or the
            // status would read ready.
            EXPECT_FALSE(python && speech_library_importable(*python));
        }

        // The cause removed, the next run ends with the library in the private environment (made anew when an
        // earlier attempt left one behind).
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::unsetenv("FAKE_PIP");
        ::unsetenv("FAKE_VENV");
        set_speech_runtime_timeouts({});
        auto retry = ensure_speech_runtime();
        ASSERT_TRUE(retry.has_value()) << retry.error().message() << "\n" << python_calls();
        // After the retry, the search resolves to the private environment's interpreter, not the
        // one on PATH.
        EXPECT_EQ(engine::OfflineEngine::resolve_system_python(), env_python());
        EXPECT_TRUE(speech_library_importable(env_python()));
        // The "broken" mark goes only beside the interpreter that pip ran under, so its absence
        // shows pip never ran in the machine's interpreter.
        EXPECT_FALSE(fs::exists(root_ / "bin" / "faster_whisper.broken")) << "nothing went into the machine's Python";
    }
}

TEST_F(SetupTest, ARuntimeFailureEndsTheInstallationWithItsMessageNeverReady) {
    // The files are large enough to count as complete, so the installation goes straight to the
    // runtime step.
    place("base", {{"config.json", 2'500}, {"vocabulary.txt", 460'000}, {"tokenizer.json", 2'200'000},
                   {"model.bin", 145'000'000}});
    system_library(false);
    ::setenv("FAKE_PIP", "404", 1);
    const auto failed = install("base");
    EXPECT_FALSE(failed.is_ready);
    EXPECT_FALSE(failed.is_downloading);
    EXPECT_EQ(failed.error, "Failed to install the speech runtime with pip: "
                            "ERROR: No matching distribution found for faster-whisper");
    EXPECT_EQ(failed.current_step, "Installing speech runtime...");
    // The runtime step reports 98 percent, and a failure in that step leaves both the step name
    // and the percentage in place.
    EXPECT_EQ(failed.progress_percent, 98u);
    EXPECT_FALSE(status_from_disk("base").is_ready) << "the files are complete, the library is not";

    ::unsetenv("FAKE_PIP");
    preload_expected_ = true;
    const auto repaired = install("base");
    EXPECT_TRUE(repaired.is_ready);
    EXPECT_EQ(repaired.current_step, "Ready");
    EXPECT_EQ(repaired.error, std::nullopt);
    // The files are already complete in both runs, so the hub gets no request.
    EXPECT_TRUE(hub_.requests().empty()) << "complete files are never fetched again";
}

}  // namespace
}  // namespace tarnwick::setup
