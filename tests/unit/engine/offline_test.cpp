// The offline engine against a scripted fake interpreter: worker reuse and replacement, broken exchanges, the
// one-shot fallback and its messages, previews, preloads, time bounds and the clip files' life.
#include "engine/offline.h"
#include "engine/offline_worker.h"
#include "fake_speech_worker.h"
#include "runtime/files.h"
#include "support/async_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnwick::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tarnwick::testing::run_task;

std::vector<std::uint8_t> wav_of_ms(std::size_t ms) { return std::vector<std::uint8_t>(44 + ms * 32, 0x11); }

bool process_gone(int pid) {
    // A reaped child no longer exists; a zombie would still answer kill(pid, 0).
    return ::kill(pid, 0) != 0;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

class OfflineEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& fixed : python_candidates(nullptr)) {
            if (fixed.find('/') != std::string::npos && fs::exists(fixed)) {
                GTEST_SKIP() << "a system interpreter at " << fixed << " would be found before the fake one";
            }
        }
        char pattern[] = "/tmp/tarnwick-offline-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "empty");
        {
            std::ofstream fake(root_ / "bin" / "python3");
            fake << testing::FAKE_SPEECH_WORKER;
        }
        fs::permissions(root_ / "bin" / "python3", fs::perms::owner_all);
        for (const char* name : {"PATH", "HOME", "TMPDIR", "FAKE_WORKER_DIR", "PYTHONUNBUFFERED", "DEVELOPER_DIR"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        set_env("PATH", (root_ / "bin").string());
        set_env("HOME", (root_ / "home").string());
        set_env("TMPDIR", (root_ / "tmp").string());
        set_env("FAKE_WORKER_DIR", root_.string());
        ::unsetenv("PYTHONUNBUFFERED");
        // A developer tools folder the user chose (another Xcode); start-up sets one only when none is set.
        set_env("DEVELOPER_DIR", "/Applications/Xcode-beta.app/Contents/Developer");
        set_worker_timeouts({std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)});
    }

    void TearDown() override {
        {
            auto& slot = worker_slot();
            std::lock_guard lock(slot.mutex);
            if (slot.worker) slot.worker->process.kill_and_reap();
            slot.worker.reset();
        }
        set_worker_timeouts({});
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                set_env(name.c_str(), *value);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        if (!root_.empty()) fs::remove_all(root_);
    }

    void scenario(const json& s) {
        std::ofstream(root_ / "scenario.json") << s.dump();
    }

    std::vector<json> events(const std::string& kind = "") const {
        std::vector<json> out;
        std::ifstream in(root_ / "events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = json::parse(line);
            if (kind.empty() || event["event"] == kind) out.push_back(event);
        }
        return out;
    }

    std::vector<int> started_pids() const {
        std::vector<int> pids;
        for (const auto& e : events("start")) {
            if (e["argv"].size() == 1) pids.push_back(e["pid"].get<int>());
        }
        return pids;
    }

    bool temp_folder_empty() const { return fs::is_empty(root_ / "tmp"); }

    runtime::Result<Transcript> transcribe(const std::string& model, const std::string& prompt = "Be brief.",
                                           const std::string& language = "en") {
        return run_task(OfflineEngine::process_audio_offline(wav_of_ms(100), prompt, model, language));
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(OfflineEngineTest, TranscriptionsReuseOneWorkerPerTierAndATierChangeReplacesIt) {
    scenario({{"transcribe", R"({"latency_ms":42,"status":"ok","text":"  hello there "})"}});
    auto first = transcribe("base");
    auto second = transcribe("base");
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    ASSERT_TRUE(second.has_value()) << second.error().debug();
    // The worker's text comes back exactly as sent, with its own latency.
    EXPECT_EQ(*first, (Transcript{"  hello there ", 42}));
    ASSERT_EQ(started_pids().size(), 1u);
    const int base_pid = started_pids()[0];

    auto requests = events("request");
    ASSERT_EQ(requests.size(), 3u);  // load + two transcriptions
    EXPECT_EQ(requests[0]["line"], R"({"cmd":"load_model","model_tier":"base"})");
    const std::string wav = json::parse(requests[1]["line"].get<std::string>())["wav_path"];
    EXPECT_EQ(requests[1]["line"], R"({"cmd":"transcribe","language":"en","model_tier":"base","prompt":"Be brief.",)"
                                   R"("wav_path":")" + wav + R"("})");
    EXPECT_EQ(fs::path(wav).parent_path(), root_ / "tmp");
    EXPECT_TRUE(fs::path(wav).filename().string().starts_with("tarnwick_temp_"));
    EXPECT_EQ(requests[1]["clip"]["mode"], 0600);
    EXPECT_EQ(requests[1]["clip"]["size"], 44 + 100 * 32);

    auto env = events("start")[0]["env"];
    EXPECT_EQ(env["TARNWICK_MODELS_PATH"], (root_ / "home/Library/Application Support/Tarnwick/models/base").string());
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(env["DEVELOPER_DIR"], "/Applications/Xcode-beta.app/Contents/Developer") << "the worker inherits it";
    EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:" + (root_ / "bin").string());

    auto small = transcribe("small");
    ASSERT_TRUE(small.has_value()) << small.error().debug();
    ASSERT_EQ(started_pids().size(), 2u);
    EXPECT_NE(started_pids()[1], base_pid);
    EXPECT_TRUE(process_gone(base_pid)) << "the base worker must be killed and reaped";
    EXPECT_EQ(events("start")[1]["env"]["TARNWICK_MODELS_PATH"],
              (root_ / "home/Library/Application Support/Tarnwick/models/small").string());
    EXPECT_TRUE(events("oneshot").empty());
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(OfflineEngineTest, BrokenExchangeKillsTheWorkerAndTheOneShotRunAnswers) {
    // The bound covers the stalled reply and then, afresh, the one-shot run: long enough for an interpreter to start
    // on a busy machine, short enough that the stall case stays quick.
    set_worker_timeouts({std::chrono::seconds(30), std::chrono::seconds(2), std::chrono::seconds(30)});
    const std::vector<std::string> broken_replies = {"this is not json", "@blank", "@exit", R"({"status":"weird"})",
                                                     R"([1,2])", "@stall"};
    for (const auto& reply : broken_replies) {
        SCOPED_TRACE(reply);
        fs::remove(root_ / "events.jsonl");
        scenario({{"transcribe", reply}, {"oneshot", {{"exit", 0}, {"stdout", "\n  fallback words \n"}}}});
        auto result = transcribe("base", "line one\nline two");
        ASSERT_TRUE(result.has_value()) << result.error().debug();
        EXPECT_EQ(result->first, "fallback words");
        ASSERT_EQ(started_pids().size(), 1u);
        EXPECT_TRUE(process_gone(started_pids()[0]));
        auto one_shots = events("start");
        ASSERT_EQ(one_shots.size(), 2u);
        const auto& argv = one_shots[1]["argv"];
        ASSERT_EQ(argv.size(), 5u);
        EXPECT_EQ(argv[0], "offline_worker.py");
        EXPECT_EQ(argv[2], "line one\nline two") << "a prompt of several lines stays one argument";
        EXPECT_EQ(argv[3], "base");
        EXPECT_EQ(argv[4], "en");
        EXPECT_TRUE(one_shots[1]["env"]["PYTHONUNBUFFERED"].is_null());
        EXPECT_EQ(events("oneshot")[0]["clip"]["size"], 44 + 100 * 32) << "the clip is still there for the run";
        EXPECT_TRUE(temp_folder_empty());
    }
    // The slot was emptied: the next request starts a fresh worker.
    fs::remove(root_ / "events.jsonl");
    scenario(json::object());
    ASSERT_TRUE(transcribe("base").has_value());
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(OfflineEngineTest, WorkerErrorReplyKeepsTheWorkerAndFallsBack) {
    scenario({{"transcribe", R"({"error":"model exploded","status":"error"})"}});
    auto result = transcribe("base");
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->first, "one-shot text");
    ASSERT_EQ(started_pids().size(), 1u);
    const int pid = started_pids()[0];
    EXPECT_FALSE(process_gone(pid));

    scenario(json::object());
    auto again = transcribe("base");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first, "fake text");
    EXPECT_EQ(started_pids(), std::vector<int>{pid});
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(OfflineEngineTest, TheVocabularyReachesTheWorkerAndTheOneShotRunAsAList) {
    const std::vector<std::string> vocabulary = {"Tarnwick", "say \"hi\"\n\"]}", "\u0627\u0644\u062A\u0642\u0631\u064A\u0631"};
    scenario({{"transcribe", R"({"error":"model exploded","status":"error"})"}});
    auto result = run_task(OfflineEngine::process_audio_offline(wav_of_ms(100), "Be brief.", "base", "en", vocabulary));
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    auto requests = events("request");
    ASSERT_EQ(requests.size(), 2u);
    const json line = json::parse(requests[1]["line"].get<std::string>());
    EXPECT_EQ(line["vocabulary"], json(vocabulary));
    EXPECT_EQ(line["prompt"], "Be brief.");
    const auto starts = events("start");
    ASSERT_EQ(starts.size(), 2u);
    const auto& argv = starts[1]["argv"];
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[4], "en");
    EXPECT_EQ(json::parse(argv[5].get<std::string>()), json(vocabulary)) << "one argument holding the whole list";
}

TEST_F(OfflineEngineTest, WorkerRepliesAreReadLeniently) {
    struct Case {
        std::string reply;
        runtime::Result<Transcript> expected;
    };
    const std::vector<Case> cases = {
        {R"({"status":"ok","text":"   \n "})", runtime::fail(NO_SPEECH_MESSAGE)},
        {R"({"status":"ok"})", runtime::fail(NO_SPEECH_MESSAGE)},
        {R"({"latency_ms":-3,"status":"ok","text":"a"})", Transcript{"a", 0}},
        {R"({"latency_ms":2.5,"status":"ok","text":"b","extra":1})", Transcript{"b", 0}},
        {R"({"latency_ms":"9","status":"ok","text":"c"})", Transcript{"c", 0}},
        {R"({"latency_ms":9,"status":"ok","text":"مرحبا"})", Transcript{"مرحبا", 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        scenario({{"transcribe", c.reply}});
        auto result = transcribe("base");
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_EQ(*result, *c.expected);
        } else {
            EXPECT_EQ(result.error().message(), c.expected.error().message());
        }
    }
    EXPECT_TRUE(events("oneshot").empty()) << "an ok reply never runs the one-shot mode";
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(OfflineEngineTest, OneShotOutcomes) {
    struct Case {
        json one_shot;
        std::string expected;  // the text, or the error message
        bool ok;
    };
    const std::vector<Case> cases = {
        {{{"exit", 1}, {"stderr", "Traceback...\nModuleNotFoundError: No module named 'x'\n"}},
         OFFLINE_NOT_INITIALIZED_MESSAGE, false},
        {{{"exit", 1}, {"stderr", "cannot import faster_whisper\n"}}, OFFLINE_NOT_INITIALIZED_MESSAGE, false},
        {{{"exit", 3}, {"stderr", "\n  decoder crashed \n\n"}}, "Offline transcription error: decoder crashed", false},
        {{{"exit", 0}, {"stdout", " \n\t "}}, NO_SPEECH_MESSAGE, false},
        {{{"exit", 0}, {"stdout", "  Good morning.\n"}, {"stderr", "noise"}}, "Good morning.", true},
        {{{"stall", true}}, "Failed to execute offline transcribe fallback", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.one_shot.dump());
        if (c.one_shot.contains("stall")) {
            set_worker_timeouts({std::chrono::seconds(30), std::chrono::milliseconds(500), std::chrono::seconds(30)});
        }
        // A worker that dies before its handshake leaves no worker, so every clip goes to the one-shot run.
        scenario({{"handshake", "@exit"}, {"oneshot", c.one_shot}});
        auto result = transcribe("small", "", "auto");
        ASSERT_EQ(result.has_value(), c.ok) << (result ? result->first : result.error().debug());
        EXPECT_EQ(result ? result->first : result.error().message(), c.expected);
        EXPECT_TRUE(temp_folder_empty());
    }
    auto last = events("start").back();
    EXPECT_EQ(last["argv"][2], "") << "an empty prompt is still passed as its own argument";
    EXPECT_EQ(last["argv"][4], "auto");
}

TEST_F(OfflineEngineTest, WithoutAnyInterpreterTheOneShotRunReportsTheMissingRuntime) {
    set_env("PATH", (root_ / "empty").string());
    EXPECT_FALSE(OfflineEngine::resolve_system_python().has_value());
    auto result = transcribe("base");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), NO_PYTHON_RUNTIME_MESSAGE);
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(OfflineEngineTest, WritingToAWorkerThatHasExitedIsAnErrorNotASignal) {
    scenario({{"transcribe", R"(@then-exit:{"status":"ok","text":"first"})"}});
    ASSERT_EQ(transcribe("base")->first, "first");
    const int pid = started_pids().at(0);
    // Wait until the worker has really gone, so the next write meets a closed pipe. WNOWAIT leaves the child for the
    // engine to reap; an error means it has already been reaped.
    siginfo_t exited{};
    ::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT);
    scenario(json::object());
    auto result = transcribe("base");  // a SIGPIPE would end this test program here
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, "one-shot text");
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(OfflineEngineTest, AClipThatCannotBeWrittenFailsBeforeAnyWorkerStarts) {
    set_env("TMPDIR", (root_ / "no-such-folder").string());
    auto result = transcribe("base");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to write temporary WAV file");
    EXPECT_NE(result.error().cause(), nullptr);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(run_task(OfflineEngine::quick_preview_offline(wav_of_ms(900))), std::nullopt);
}

TEST_F(OfflineEngineTest, StalledStartupIsBoundedAndTheWorkerKilled) {
    set_worker_timeouts({std::chrono::milliseconds(300), std::chrono::seconds(30), std::chrono::seconds(30)});
    scenario({{"load_model", "@stall"}});
    auto result = transcribe("base");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, "one-shot text");
    EXPECT_TRUE(process_gone(started_pids().at(0)));
}

TEST_F(OfflineEngineTest, PreviewStartsABaseWorkerThatATranscriptionForAnotherTierReplaces) {
    auto preview = run_task(OfflineEngine::quick_preview_offline(wav_of_ms(900)));
    EXPECT_EQ(preview, std::optional<std::string>("fake preview"));
    auto requests = events("request");
    ASSERT_EQ(requests.size(), 2u);
    const std::string wav = json::parse(requests[1]["line"].get<std::string>())["wav_path"];
    EXPECT_TRUE(fs::path(wav).filename().string().starts_with("tarnwick_prev_"));
    EXPECT_EQ(requests[1]["line"], R"({"cmd":"preview","model_tier":"base","wav_path":")" + wav + R"("})");
    EXPECT_EQ(requests[1]["clip"]["mode"], 0600);

    ASSERT_TRUE(transcribe("small").has_value());
    ASSERT_EQ(started_pids().size(), 2u);
    EXPECT_TRUE(process_gone(started_pids()[0]));

    // A preview uses whatever worker is running, with that worker's tier, and failures yield nothing but keep it.
    for (const std::string reply : {"not json", R"({"preview":"x","status":"busy"})", R"({"status":"ok"})", "@blank",
                                    R"({"preview":7,"status":"ok"})"}) {
        SCOPED_TRACE(reply);
        scenario({{"preview", reply}});
        EXPECT_EQ(run_task(OfflineEngine::quick_preview_offline(wav_of_ms(900))), std::nullopt);
    }
    EXPECT_EQ(started_pids().size(), 2u);
    EXPECT_FALSE(process_gone(started_pids()[1]));
    EXPECT_EQ(json::parse(events("request").back()["line"].get<std::string>())["model_tier"], "small");
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(OfflineEngineTest, PreviewFailsQuietlyWithoutWorkerAndAnOverduePreviewKillsIt) {
    scenario({{"handshake", "@exit"}});
    EXPECT_EQ(run_task(OfflineEngine::quick_preview_offline(wav_of_ms(900))), std::nullopt);
    EXPECT_TRUE(events("oneshot").empty()) << "a preview never runs the one-shot mode";

    set_worker_timeouts({std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::milliseconds(300)});
    scenario({{"preview", "@stall"}});
    EXPECT_EQ(run_task(OfflineEngine::quick_preview_offline(wav_of_ms(900))), std::nullopt);
    ASSERT_EQ(started_pids().size(), 2u);
    EXPECT_TRUE(process_gone(started_pids()[1]));
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(OfflineEngineTest, PreloadStartsTheWorkerThatTheNextTranscriptionUses) {
    OfflineEngine::preload_model("small");
    auto result = transcribe("small");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(started_pids().size(), 1u);
    EXPECT_EQ(events("request")[0]["line"], R"({"cmd":"load_model","model_tier":"small"})");
}

TEST_F(OfflineEngineTest, TheWorkerRunsThePrivateRuntimeOnceItExistsAndAStoppedWorkerMakesWayForIt) {
    ASSERT_TRUE(transcribe("base").has_value());
    ASSERT_EQ(events("start").size(), 1u);
    EXPECT_EQ(events("start")[0]["program"], (root_ / "bin" / "python3").string());
    const int first_pid = started_pids()[0];

    // The setup makes the private environment; the running worker keeps serving until it is stopped.
    const auto private_python = root_ / "home/Library/Application Support/Tarnwick/runtime/bin/python3";
    fs::create_directories(private_python.parent_path());
    fs::copy_file(root_ / "bin" / "python3", private_python);
    EXPECT_EQ(OfflineEngine::resolve_system_python(), private_python.string());
    ASSERT_TRUE(transcribe("base").has_value());
    EXPECT_EQ(started_pids().size(), 1u);

    OfflineEngine::stop_worker();
    EXPECT_TRUE(process_gone(first_pid));
    OfflineEngine::stop_worker();  // nothing running: nothing to do
    ASSERT_TRUE(transcribe("base").has_value());
    ASSERT_EQ(started_pids().size(), 2u);
    EXPECT_EQ(events("start")[1]["program"], private_python.string());
}

// ---- pieces without a worker ----

TEST(OfflineInterpreterSearch, CandidatesInOrderAndTheFirstWorkingOneWins) {
    const std::vector<std::string> fixed = {
        "/opt/homebrew/bin/python3",
        "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.14/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.13/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.12/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.11/bin/python3",
    };
    // The private speech runtime comes first, beside the models folder (relative, like it, without HOME).
    std::vector<std::string> with_home = {"/u/Library/Application Support/Tarnwick/runtime/bin/python3"};
    with_home.insert(with_home.end(), fixed.begin(), fixed.end());
    with_home.insert(with_home.end(), {"/u/Library/Python/3.14/bin/python3", "/u/.pyenv/shims/python3", "python3"});
    std::vector<std::string> without_home = {"./Library/Application Support/Tarnwick/runtime/bin/python3"};
    without_home.insert(without_home.end(), fixed.begin(), fixed.end());
    without_home.push_back("python3");
    EXPECT_EQ(python_candidates("/u"), with_home);
    EXPECT_EQ(python_candidates(nullptr), without_home);

    EXPECT_TRUE(OfflineEngine::is_valid_python("/bin/true"));
    EXPECT_FALSE(OfflineEngine::is_valid_python("/bin/false"));
    EXPECT_FALSE(OfflineEngine::is_valid_python("/nonexistent/python3"));
    EXPECT_EQ(resolve_python_among({"/nonexistent/python3", "/bin/false", "/bin/true", "true"}), "/bin/true");
    EXPECT_EQ(resolve_python_among({"/nonexistent/python3", "true"}), "true");
    EXPECT_EQ(resolve_python_among({"/bin/false", "false", "no-such-program-here"}), std::nullopt);
}

TEST(OfflineScriptPath, FoundBesideTheExecutableOrItsScriptsFolderOrTheInstalledShareFolderElseUnchanged) {
    const auto exe_dir = tarnwick::runtime::current_executable_path().value().parent_path();
    const std::string name = "tarnwick_probe_" + std::to_string(::getpid()) + ".py";
    EXPECT_EQ(OfflineEngine::resolve_script_path(name), name);
    // An installed tree: bin/tarnwick finds share/tarnwick/<script>.
    const auto shared = (exe_dir / ".." / "share" / "tarnwick").lexically_normal();
    const bool had_shared = fs::exists(shared);
    fs::create_directories(shared);
    std::ofstream(shared / name) << "#";
    EXPECT_EQ(OfflineEngine::resolve_script_path(name), (shared / name).string());
    fs::create_directories(exe_dir / "scripts");
    std::ofstream(exe_dir / "scripts" / name) << "#";
    EXPECT_EQ(OfflineEngine::resolve_script_path(name), (exe_dir / "scripts" / name).string());
    std::ofstream(exe_dir / name) << "#";
    EXPECT_EQ(OfflineEngine::resolve_script_path(name), (exe_dir / name).string());
    fs::remove(exe_dir / name);
    fs::remove(exe_dir / "scripts" / name);
    fs::remove(shared / name);
    if (!had_shared) {
        std::error_code not_empty;  // left in place when something else lives there
        fs::remove(shared, not_empty);
        fs::remove(shared.parent_path(), not_empty);
    }
}

TEST(OfflineClipFile, CreatedPrivatelyAndNeverThroughSomethingPlanted) {
    char pattern[] = "/tmp/tarnwick-clip-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const std::vector<std::uint8_t> bytes = {1, 2, 3};

    ASSERT_TRUE(write_private_file(dir / "new.wav", bytes).has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);

    std::ofstream(dir / "victim") << "keep";
    fs::create_symlink(dir / "victim", dir / "link.wav");
    std::ofstream(dir / "existing.wav") << "older";
    EXPECT_FALSE(write_private_file(dir / "link.wav", bytes).has_value());
    EXPECT_FALSE(write_private_file(dir / "existing.wav", bytes).has_value());
    EXPECT_EQ(fs::file_size(dir / "victim"), 4u);
    EXPECT_EQ(fs::file_size(dir / "existing.wav"), 5u);

    EXPECT_EQ(clip_duration(44 + 32'000), std::chrono::milliseconds(1000));
    EXPECT_EQ(clip_duration(10), std::chrono::milliseconds(0));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::engine
