#include "app/dictation_controller.h"
#include "audio/wav.h"
#include "history/recordings.h"
#include "injector/text_injector.h"
#include "hotkey/hotkey_config.h"
#include "hotkey/hotkey_state.h"
#include "hotkey/key_state.h"
#include "hotkey/watchdog.h"
#include "runtime/logging.h"
#include "support/fake_key_source.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

// A clip with a voice in it: a quarter second of room, then half a second of a loud tone.
const WavImage& voiced_wav() {
    static const WavImage wav = [] {
        std::vector<float> samples(12000, 0.0f);
        for (std::size_t i = 4000; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.08f * static_cast<float>(i));
        return audio::encode_wav(samples).value();
    }();
    return wav;
}

class FakeRecorder final : public RecorderPort {
public:
    runtime::Status start(const std::string& device) override {
        devices.push_back(device);
        recording = true;  // raised even when the device fails, until the next stop
        if (!start_ok) return runtime::fail("No audio input device found");
        stream_live = true;
        return {};
    }
    void drop_stream() override { stream_live = false; }
    runtime::Result<WavImage> stop() override {
        recording = false;
        ++stops;
        if (!start_ok || stop_empty) return runtime::fail("No audio samples recorded");
        return silent ? WavImage(voiced_wav().size(), 0) : voiced_wav();
    }
    void discard() override {
        recording = false;
        ++discards;
    }
    std::optional<WavImage> snapshot() override {
        if (!recording) return std::nullopt;
        return WavImage{9};
    }
    bool is_recording() const override { return recording; }
    std::uint32_t level() const override { return current_level; }

    bool start_ok = true;
    bool stop_empty = false;
    bool silent = false;
    std::atomic<bool> recording{false};
    bool stream_live = false;
    int stops = 0;
    int discards = 0;
    std::uint32_t current_level = 20;
    std::vector<std::string> devices;
};

// Each process() call waits for the test to release a result, so the test decides when the engine "answers".
class FakeTranscriber final : public TranscriberPort {
public:
    FakeTranscriber() {
        auto [tx, rx] = runtime::make_unbounded_channel<DispatchResult>();
        results = std::move(tx);
        pending = std::move(rx);
    }
    runtime::Task<DispatchResult> process(const config::AppConfig& config, WavImage wav) override {
        modes.push_back(config.mode);
        wav_sizes.push_back(wav.size());
        if (gated) {
            // Like an engine whose reply comes back from the blocking pool: once the wake-up is queued, the answer
            // is delivered even if an abort is emitted after it.
            const runtime::Executor executor = co_await asio::this_coro::executor;
            auto gate = std::make_shared<Gate>();
            gate->timer.emplace(executor, asio::steady_timer::time_point::max());
            gates.push_back(gate);
            std::error_code ec;
            co_await gate->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!gate->answer) throw std::system_error(asio::error::operation_aborted);
            co_return std::move(*gate->answer);
        }
        auto result = co_await pending.recv();
        co_return result ? std::move(*result) : runtime::fail("closed");
    }
    // Tells each failed attempt's cause from `failures` (front first) while there are any.
    runtime::Task<DispatchAttempt> attempt_clip(const config::AppConfig& config, const RecordedClip& clip) override {
        DispatchAttempt attempt;
        clips_on_disk.push_back(!clip_ids().empty());
        attempt.result = co_await process_clip(config, clip);
        if (!attempt.result && !failures.empty()) {
            attempt.failure = failures.front();
            failures.pop_front();
        }
        co_return attempt;
    }
    static std::vector<std::string> clip_ids() {
        std::vector<std::string> ids;
        for (const auto& clip : history::recordings::list_clips()) ids.push_back(clip.id);
        return ids;
    }
    // Queues the wake-up of the index-th gated call with its answer (call while the runtime is not running).
    void open_gate(std::size_t index, DispatchResult answer) {
        gates.at(index)->answer = std::move(answer);
        gates.at(index)->timer->cancel();
    }
    runtime::Task<std::optional<std::string>> preview(WavImage) override {
        ++previews;
        co_return preview_text;
    }

    struct Gate {
        std::optional<asio::steady_timer> timer;
        std::optional<DispatchResult> answer;
    };

    runtime::UnboundedSender<DispatchResult> results;
    runtime::UnboundedReceiver<DispatchResult> pending;
    bool gated = false;
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::string> modes;
    std::vector<std::size_t> wav_sizes;
    std::deque<engine::RequestFailure> failures;
    std::vector<bool> clips_on_disk;  // at each attempt: was a clip kept on disk already
    std::optional<std::string> preview_text;
    int previews = 0;
};

class FakePaster final : public PasterPort {
public:
    PasteStatus paste(const std::string& text) override {
        std::lock_guard lock(mutex);
        pasted.push_back(text);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        return pasted;
    }
    std::mutex mutex;
    std::vector<std::string> pasted;
    std::optional<PasteFailure> failure;
};

class FakeHud final : public HudPort {
public:
    void set_state(const std::string& state, const std::string& label, const std::string& hint) override {
        calls.push_back(state + "|" + label + "|" + hint);
    }
    void hide() override { calls.push_back("hide"); }
    std::vector<std::string> calls;
};

// Records each cue asked for, with whether the microphone's stream was open at that moment.
class FakeCues final : public CuePort {
public:
    explicit FakeCues(std::shared_ptr<FakeRecorder> recorder) : recorder_(std::move(recorder)) {}
    void play(DictationCue cue) override {
        const char* name = cue == DictationCue::Start ? "start" : cue == DictationCue::Stop ? "stop" : "failure";
        played.push_back(std::string(name) + (recorder_->stream_live ? " (microphone open)" : ""));
    }
    std::vector<std::string> played;

private:
    std::shared_ptr<FakeRecorder> recorder_;
};

class DictationControllerTest : public ::testing::Test {
protected:
    DictationControllerTest() {
        auto [tx, rx] = runtime::make_broadcast_channel(1024);
        events_ = std::move(rx);
        DictationParts parts;
        config::AppConfig config;
        config.mode = "gemini";
        config.audio_device = "USB Mic";
        parts.config = std::make_shared<config::SharedConfig>(config);
        parts.events = std::move(tx);
        parts.history = history::HistoryManager::create();
        parts.recorder = recorder_;
        parts.transcriber = transcriber_;
        parts.paster = paster_;
        parts.hud = hud_;
        parts.cues = cues_;
        parts.is_transcribing = &is_transcribing_;
        parts.hotkey_info = [this] { return hotkey_info_; };
        parts.timings = DictationTimings{4ms, 9ms, 11ms, 8ms, 10ms, 12ms};
        history_ = parts.history;
        parts_ = parts;
        controller_.emplace(std::move(parts));
    }

    // The controller again, over the same fakes, with other pauses.
    void rebuild(DictationTimings timings) {
        DictationParts parts = parts_;
        parts.timings = timings;
        controller_.emplace(std::move(parts));
    }

    ~DictationControllerTest() override {
        // Let every task end on its own before the runtime goes: the meter and preview stop with the recording, a
        // processing task waiting for an answer gets "closed".
        recorder_->recording = false;
        transcriber_->results = {};
        run_for(100ms);
    }

    // Runs the runtime until `done()` holds (or two seconds pass: the assertions after it then fail).
    template <typename Pred>
    void run_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!done() && std::chrono::steady_clock::now() < deadline) run_for(1ms);
    }
    bool saw(const std::string& message) {
        messages();
        return std::find(all_messages_.begin(), all_messages_.end(), message) != all_messages_.end();
    }

    // Handles a command, then lets the runtime run for `settle`.
    void command(DictationCommand c, std::chrono::milliseconds settle = 30ms) {
        queue_command(c);
        run_for(settle);
    }
    // Queues a command on the runtime without running it.
    void queue_command(DictationCommand c) { runtime::spawn(io_.get_executor(), handle_command(&*controller_, c)); }
    // A plain coroutine function: its arguments live in its frame (a lambda's captures would die with the lambda
    // before a queued command runs).
    static runtime::Task<void> handle_command(DictationController* controller, DictationCommand c) {
        co_await controller->handle(c);
    }
    void run_for(std::chrono::milliseconds d) {
        io_.restart();
        io_.run_for(d);
    }
    void answer(DispatchResult result, std::chrono::milliseconds settle = 60ms) {
        transcriber_->results.send(std::move(result));
        run_for(settle);
    }
    // Every event message so far, with the "vol:" ones folded into one "vol" entry per run.
    std::vector<std::string> messages() {
        for (;;) {
            bool empty = false;
            auto m = events_.try_recv_now(empty);
            if (empty || !m) break;
            all_messages_.push_back(*m);
        }
        std::vector<std::string> out;
        for (const auto& m : all_messages_) {
            if (m.starts_with("vol:")) {
                if (out.empty() || out.back() != "vol") out.push_back("vol");
            } else {
                out.push_back(m);
            }
        }
        return out;
    }
    // The messages without the meter's.
    std::vector<std::string> state_messages() {
        messages();
        std::vector<std::string> out;
        for (const auto& m : all_messages_) {
            if (!m.starts_with("vol:")) out.push_back(m);
        }
        return out;
    }

    testing::TempHome home_;
    asio::io_context io_;
    std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeTranscriber> transcriber_ = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakePaster> paster_ = std::make_shared<FakePaster>();
    std::shared_ptr<FakeHud> hud_ = std::make_shared<FakeHud>();
    std::shared_ptr<FakeCues> cues_ = std::make_shared<FakeCues>(recorder_);
    std::atomic<bool> is_transcribing_{false};
    std::pair<std::string, std::string> hotkey_info_{"fn", "none"};
    runtime::BroadcastReceiver events_;
    history::HistoryManager history_;
    DictationParts parts_;
    std::optional<DictationController> controller_;
    std::vector<std::string> all_messages_;
};

const std::string kListening = R"({"hint":"Shift to lock • Esc to cancel","state":"listening"})";

TEST_F(DictationControllerTest, HoldSpeakReleasePastesAndRecords) {
    command(DictationCommand::Start);
    EXPECT_EQ(recorder_->devices, std::vector<std::string>{"USB Mic"});
    run_until([&] { return saw("vol:0.27"); });
    command(DictationCommand::Stop);
    EXPECT_TRUE(is_transcribing_);
    EXPECT_FALSE(recorder_->stream_live);
    transcriber_->results.send(std::pair<std::string, std::uint64_t>{" Hello مرحبا 👋", 321});
    run_until([&] { return !history_.get_stats_and_entries().second.empty(); });

    // The meter's last tick after the stop sends vol:0.00.
    EXPECT_EQ(messages(), (std::vector<std::string>{kListening, "vol", "transcribing", "vol", "done"}));
    EXPECT_EQ(paster_->texts(), std::vector<std::string>{" Hello مرحبا 👋"});  // exactly as returned
    EXPECT_FALSE(is_transcribing_);
    EXPECT_EQ(transcriber_->modes, std::vector<std::string>{"gemini"});
    EXPECT_EQ(transcriber_->wav_sizes, std::vector<std::size_t>{voiced_wav().size()});
    auto entries = history_.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Hello مرحبا 👋");
    EXPECT_EQ(entries[0].mode, "gemini");
    EXPECT_EQ(entries[0].latency_ms, 321u);
    EXPECT_EQ(hud_->calls, (std::vector<std::string>{"listening|Listening|Shift to lock • Esc to cancel",
                                                     "transcribing|Transcribing|Esc to cancel", "hide"}));
    const auto after_stop = std::find(all_messages_.begin(), all_messages_.end(), "transcribing") + 1;
    EXPECT_EQ(*after_stop, "vol:0.00");
}

TEST_F(DictationControllerTest, MicrophoneMissingEndsInTooShortWithoutHistory) {
    recorder_->start_ok = false;
    command(DictationCommand::Start);
    EXPECT_EQ(hud_->calls.back(), "error|Mic Unavailable|");
    command(DictationCommand::Stop);
    run_until([&] { return !hud_->calls.empty() && hud_->calls.back() == "hide"; });
    EXPECT_EQ(messages(), (std::vector<std::string>{kListening, "transcribing", "error"}));
    EXPECT_EQ(hud_->calls, (std::vector<std::string>{"listening|Listening|Shift to lock • Esc to cancel",
                                                     "error|Mic Unavailable|",
                                                     "transcribing|Transcribing|Esc to cancel",
                                                     "error|Too Short|", "hide"}));
    EXPECT_FALSE(is_transcribing_);
    EXPECT_TRUE(transcriber_->modes.empty());
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
}

// ---- Arm and Disarm: the microphone opens at the key press, silently, and a Start keeps that stream ----

TEST_F(DictationControllerTest, ArmOpensTheMicrophoneSilentlyAndDisarmDropsEverything) {
    command(DictationCommand::Arm, 60ms);
    EXPECT_EQ(recorder_->devices, std::vector<std::string>{"USB Mic"});
    EXPECT_TRUE(recorder_->stream_live);
    EXPECT_TRUE(recorder_->recording);
    EXPECT_TRUE(messages().empty()) << "no listening message, no level meter while only armed";
    EXPECT_TRUE(hud_->calls.empty());
    EXPECT_EQ(transcriber_->previews, 0);

    command(DictationCommand::Disarm, 60ms);
    EXPECT_FALSE(recorder_->stream_live);
    EXPECT_FALSE(recorder_->recording);
    EXPECT_EQ(recorder_->discards, 1);
    EXPECT_EQ(recorder_->stops, 0) << "the samples are dropped, not encoded";
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(hud_->calls.empty());
    EXPECT_TRUE(transcriber_->modes.empty());
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
    EXPECT_FALSE(is_transcribing_);
}

TEST_F(DictationControllerTest, StartAfterArmKeepsTheStreamOfTheKeyPress) {
    command(DictationCommand::Arm);
    command(DictationCommand::Start);
    EXPECT_EQ(recorder_->devices.size(), 1u) << "one recorder start for the whole dictation";
    EXPECT_TRUE(recorder_->stream_live);
    EXPECT_EQ(hud_->calls, std::vector<std::string>{"listening|Listening|Shift to lock • Esc to cancel"});
    run_until([&] { return saw("vol:0.27"); });
    command(DictationCommand::Stop);
    EXPECT_FALSE(recorder_->stream_live);
    EXPECT_EQ(recorder_->discards, 0);
    answer(std::pair<std::string, std::uint64_t>{"from the first word", 9});
    run_until([&] { return !history_.get_stats_and_entries().second.empty(); });
    EXPECT_EQ(messages(), (std::vector<std::string>{kListening, "vol", "transcribing", "vol", "done"}));
    EXPECT_EQ(paster_->texts(), std::vector<std::string>{"from the first word"});
    EXPECT_EQ(transcriber_->wav_sizes, std::vector<std::size_t>{voiced_wav().size()});
}

TEST_F(DictationControllerTest, ArmWhileRecordingOrLockedIsIgnoredAndItsDisarmStopsNothing) {
    command(DictationCommand::Start);
    command(DictationCommand::Arm);
    command(DictationCommand::Disarm);
    EXPECT_EQ(recorder_->devices.size(), 1u);
    EXPECT_TRUE(recorder_->stream_live);
    EXPECT_TRUE(recorder_->recording);
    command(DictationCommand::Lock);
    command(DictationCommand::Arm);
    command(DictationCommand::Disarm);
    EXPECT_EQ(recorder_->devices.size(), 1u);
    EXPECT_TRUE(recorder_->stream_live);
    EXPECT_EQ(recorder_->discards, 0);
    command(DictationCommand::Stop);
    EXPECT_FALSE(recorder_->stream_live);
    EXPECT_EQ(transcriber_->modes.size(), 1u);
}

TEST_F(DictationControllerTest, FailedEarlyStartIsSilentAndStartTriesAgain) {
    recorder_->start_ok = false;
    command(DictationCommand::Arm);
    EXPECT_EQ(recorder_->devices.size(), 1u);
    EXPECT_FALSE(recorder_->recording) << "a failed early start leaves nothing raised";
    EXPECT_TRUE(hud_->calls.empty());
    EXPECT_TRUE(messages().empty());
    command(DictationCommand::Start);
    EXPECT_EQ(recorder_->devices.size(), 2u);
    EXPECT_EQ(hud_->calls.back(), "error|Mic Unavailable|");

    // The microphone comes back: the next press opens it early again.
    command(DictationCommand::Stop);
    run_until([&] { return !hud_->calls.empty() && hud_->calls.back() == "hide"; });
    recorder_->start_ok = true;
    command(DictationCommand::Arm);
    EXPECT_TRUE(recorder_->stream_live);
    command(DictationCommand::Start);
    EXPECT_EQ(recorder_->devices.size(), 3u);
}

TEST_F(DictationControllerTest, PressWhileTranscribingOpensAFreshStreamAndLeavesTheTaskAlone) {
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    EXPECT_TRUE(controller_->processing_task_running());
    command(DictationCommand::Arm);
    EXPECT_EQ(recorder_->devices.size(), 2u);
    EXPECT_TRUE(recorder_->stream_live);
    command(DictationCommand::Disarm);
    EXPECT_FALSE(recorder_->stream_live);
    EXPECT_FALSE(recorder_->recording);
    EXPECT_TRUE(controller_->processing_task_running());
    answer(std::pair<std::string, std::uint64_t>{"first", 5});
    run_until([&] { return !history_.get_stats_and_entries().second.empty(); });
    EXPECT_EQ(paster_->texts(), std::vector<std::string>{"first"});
}

TEST_F(DictationControllerTest, CancelOrStopWhileArmedCloseTheMicrophone) {
    command(DictationCommand::Arm);
    command(DictationCommand::Cancel);
    EXPECT_FALSE(recorder_->stream_live);
    EXPECT_FALSE(recorder_->recording);
    command(DictationCommand::Disarm);  // late: finds nothing to close
    command(DictationCommand::Start);
    EXPECT_EQ(recorder_->devices.size(), 2u) << "the cancelled early stream is not reused";
    command(DictationCommand::Cancel);
    EXPECT_FALSE(recorder_->stream_live);
}

TEST_F(DictationControllerTest, MeterOfAnEarlierRecordingNeverRunsIntoAnArmedStream) {
    command(DictationCommand::Start);
    run_until([&] { return saw("vol:0.27"); });
    command(DictationCommand::Stop, 0ms);
    command(DictationCommand::Arm, 60ms);  // within the meter's period: the recorder is recording again
    EXPECT_TRUE(recorder_->recording);
    messages();
    const auto all = all_messages_;
    const auto transcribing = std::find(all.begin(), all.end(), "transcribing");
    ASSERT_NE(transcribing, all.end());
    EXPECT_EQ(std::vector<std::string>(transcribing + 1, all.end()), std::vector<std::string>{"vol:0.00"})
        << "one last vol:0.00, then nothing while only armed";
    command(DictationCommand::Disarm);
}

TEST_F(DictationControllerTest, PreviewFirstWaitCountsFromTheKeyPress) {
    transcriber_->preview_text = "early words";
    rebuild(DictationTimings{4ms, 400ms, 1000ms, 8ms, 10ms, 12ms});
    command(DictationCommand::Arm);
    std::this_thread::sleep_for(300ms);  // the key held, nothing running: the runtime has no work meanwhile
    EXPECT_EQ(transcriber_->previews, 0);
    const auto start = std::chrono::steady_clock::now();
    command(DictationCommand::Start, 0ms);
    run_until([&] { return transcriber_->previews > 0; });
    EXPECT_EQ(transcriber_->previews, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms)
        << "the first preview waits 400 ms from the key press, not from the Start";
    EXPECT_TRUE(saw("preview:early words"));
    command(DictationCommand::Cancel);
}

// The key handlers and the watchdog feeding the loop as the core engine wires them, on a fake keyboard and clock.
class KeysToControllerTest : public DictationControllerTest {
protected:
    static hotkey::Instant& key_time() {
        static hotkey::Instant t;
        return t;
    }
    static hotkey::Instant key_now() { return key_time(); }

    void SetUp() override {
        hotkey::reset_hotkey_state();
        keys_ = testing::fake_key_source();
        keys_->reset();
        hotkey::set_key_source(keys_);
        key_time() = hotkey::Instant{} + 1000h;
        hotkey::set_clock(&key_now);
        hotkey::ENABLE_MACOS_COMBOS.store(false);
        hotkey::set_hotkey_config("fn", "fn", "none");
        auto [tx, rx] = runtime::make_unbounded_channel<hotkey::HotkeyEvent>();
        hotkey::set_event_sender(tx);
        hotkey::set_hold_threshold(300ms);
        watchdog_.emplace(tx);
        watchdog_->prime();
        hotkey_rx_.emplace(std::move(rx));
    }
    void TearDown() override {
        hotkey::reset_hotkey_state();
        hotkey::set_clock(nullptr);
        hotkey::set_key_source(nullptr);
    }

    // Hands every command sent so far to the controller, in order.
    void deliver() {
        while (auto event = hotkey_rx_->try_recv()) {
            received_.push_back(*event);
            command(to_dictation_command(*event), 2ms);
        }
    }
    void flags(hotkey::KeyFlags f) {
        keys_->set_flags(f);
        tarnwick_handle_flags_changed(f);
        deliver();
    }
    void keys_run_for(std::chrono::milliseconds duration) {
        for (auto elapsed = 0ms; elapsed + hotkey::kWatchdogPeriod <= duration; elapsed += hotkey::kWatchdogPeriod) {
            key_time() += hotkey::kWatchdogPeriod;
            watchdog_->tick();
            deliver();
        }
    }

    std::shared_ptr<testing::FakeKeySource> keys_;
    std::optional<hotkey::Watchdog> watchdog_;
    std::optional<runtime::UnboundedReceiver<hotkey::HotkeyEvent>> hotkey_rx_;
    std::vector<hotkey::HotkeyEvent> received_;
};

using HE = hotkey::HotkeyEvent;

TEST_F(KeysToControllerTest, QuickTapOpensNothing) {
    flags(hotkey::flag::SecondaryFn);
    keys_run_for(135ms);
    flags(0);
    keys_run_for(600ms);
    run_for(60ms);
    EXPECT_TRUE(received_.empty());
    EXPECT_TRUE(recorder_->devices.empty()) << "the microphone never opened";
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(hud_->calls.empty());
}

TEST_F(KeysToControllerTest, PressPastTheArmDelayOpensAndClosesTheMicrophoneAndPublishesNothing) {
    flags(hotkey::flag::SecondaryFn);
    EXPECT_FALSE(recorder_->stream_live) << "not with the key-down itself";
    keys_run_for(hotkey::kArmDelay);
    EXPECT_TRUE(recorder_->stream_live) << "the microphone opens once the key has been held alone for the delay";
    keys_run_for(135ms);
    flags(0);
    EXPECT_FALSE(recorder_->stream_live) << "and closes with the key-up";
    EXPECT_FALSE(recorder_->recording);
    keys_run_for(600ms);
    run_for(60ms);
    EXPECT_EQ(received_, (std::vector<HE>{HE::Arm, HE::Disarm}));
    EXPECT_EQ(recorder_->devices.size(), 1u);
    EXPECT_EQ(recorder_->discards, 1);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(hud_->calls.empty());
    EXPECT_TRUE(transcriber_->modes.empty());
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
}

TEST_F(KeysToControllerTest, HoldStartsTheRecorderOnceAtTheArmDelay) {
    flags(hotkey::flag::SecondaryFn);
    keys_run_for(hotkey::kArmDelay);
    EXPECT_TRUE(recorder_->stream_live);
    keys_run_for(150ms);
    EXPECT_EQ(received_, (std::vector<HE>{HE::Arm, HE::Start}));
    EXPECT_TRUE(saw(kListening));
    flags(0);
    keys_run_for(210ms);
    EXPECT_EQ(received_, (std::vector<HE>{HE::Arm, HE::Start, HE::Stop}));
    EXPECT_EQ(recorder_->devices.size(), 1u) << "one recorder start only";
    EXPECT_FALSE(recorder_->stream_live);
    EXPECT_EQ(transcriber_->modes.size(), 1u);
}

TEST_F(KeysToControllerTest, AnotherKeyWhilePendingClosesTheMicrophone) {
    flags(hotkey::flag::SecondaryFn);
    keys_run_for(165ms);
    EXPECT_TRUE(recorder_->stream_live);
    EXPECT_FALSE(tarnwick_handle_key_down(40, hotkey::flag::SecondaryFn));
    deliver();
    EXPECT_FALSE(recorder_->stream_live);
    keys_run_for(600ms);
    EXPECT_EQ(received_, (std::vector<HE>{HE::Arm, HE::Disarm}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(DictationControllerTest, EngineErrorsPickTheirPanel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Gemini failed: No speech detected in clip", "error|No Speech|Saved in History: retry it there"},
        {"HTTP 500 Internal Server Error", "error|Error|Saved in History: retry it there"},
    };
    for (const auto& [error, panel] : cases) {
        hud_->calls.clear();
        command(DictationCommand::Start);
        command(DictationCommand::Stop);
        transcriber_->results.send(runtime::fail(error));
        run_until([&] { return hud_->calls.size() >= 2 && hud_->calls.back() == "hide"; });
        ASSERT_GE(hud_->calls.size(), 2u);
        EXPECT_EQ(hud_->calls[hud_->calls.size() - 2], panel) << error;
        EXPECT_EQ(hud_->calls.back(), "hide") << error;
        EXPECT_FALSE(is_transcribing_);
        const std::string told =
            nlohmann::json{{"hint", "Saved in History: retry it there"}, {"label", error}, {"state", "error"}}.dump();
        EXPECT_EQ(state_messages().back(), told);
    }
    EXPECT_TRUE(paster_->texts().empty());
    // Both are in the history as failed, each with its reason and its clip.
    const auto entries = history_.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.failed());
        EXPECT_TRUE(history::recordings::find_clip(entry.id)) << entry.id;
        EXPECT_EQ(entry.engine, "gemini");
        EXPECT_EQ(entry.duration_ms, 750u);
    }
    EXPECT_EQ(entries[0].error, "HTTP 500 Internal Server Error");
}

TEST_F(DictationControllerTest, TransientFailuresAreSentAgainThenTheClipGoes) {
    auto busy = engine::RequestFailure::of("Gemini", engine::RequestFailure::Kind::Status, 503);
    busy.retry_after = 5ms;
    transcriber_->failures = {busy, busy};
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    transcriber_->results.send(runtime::fail("Gemini API error: 503"));
    run_until([&] { return transcriber_->modes.size() == 2; });
    transcriber_->results.send(runtime::fail("Gemini API error: 503"));
    run_until([&] { return transcriber_->modes.size() == 3; });
    transcriber_->results.send(std::pair<std::string, std::uint64_t>{"third time", 7});
    run_until([&] { return !history_.get_stats_and_entries().second.empty(); });
    EXPECT_EQ(paster_->texts(), std::vector<std::string>{"third time"});
    EXPECT_EQ(transcriber_->clips_on_disk, (std::vector<bool>{true, true, true}));
    const std::string retrying = R"({"hint":"Esc to cancel","label":"Retrying","state":"transcribing"})";
    const auto told = state_messages();
    EXPECT_EQ(std::count(told.begin(), told.end(), retrying), 2);
    const auto entries = history_.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].failed());
    run_until([&] { return history::recordings::list_clips().empty(); });
    EXPECT_TRUE(history::recordings::list_clips().empty());  // its text is on disk: nothing kept by default
}

TEST_F(DictationControllerTest, ARefusedKeyIsNotSentAgain) {
    auto refused = engine::RequestFailure::of("Gemini", engine::RequestFailure::Kind::Status, 401);
    refused.key_refused = true;
    transcriber_->failures = {refused};
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    transcriber_->results.send(runtime::fail("Invalid Gemini API key. Please check your key in Settings."));
    run_until([&] { return !history_.get_stats_and_entries().second.empty(); });
    run_for(50ms);
    EXPECT_EQ(transcriber_->modes.size(), 1u);
    const auto entries = history_.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].error, "The Gemini key was refused");
}

TEST_F(DictationControllerTest, SilenceIsNeitherSentNorKept) {
    recorder_->silent = true;
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    run_until([&] { return hud_->calls.back() == "hide"; });
    EXPECT_TRUE(transcriber_->modes.empty());
    EXPECT_TRUE(paster_->texts().empty());
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
    EXPECT_TRUE(history::recordings::list_clips().empty());
    EXPECT_EQ(state_messages().back(), R"({"hint":"","label":"No speech heard","state":"error"})");
    EXPECT_FALSE(is_transcribing_);
}

TEST_F(DictationControllerTest, CancelDeletesTheClipAtOnce) {
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    ASSERT_EQ(history::recordings::list_clips().size(), 1u);
    command(DictationCommand::Cancel);
    EXPECT_TRUE(history::recordings::list_clips().empty());
    answer(std::pair<std::string, std::uint64_t>{"too late", 10});
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
}

TEST_F(DictationControllerTest, EscapeWhileTheEngineWorksAbortsAndNeverPastes) {
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    command(DictationCommand::Cancel);
    EXPECT_FALSE(controller_->processing_task_running());
    answer(std::pair<std::string, std::uint64_t>{"too late", 10});
    EXPECT_EQ(state_messages().back(), "cancelled");
    EXPECT_EQ(hud_->calls.back(), "hide");
    EXPECT_TRUE(paster_->texts().empty());
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
    EXPECT_EQ(recorder_->stops, 2);  // the stop and the cancel's discarded stop
}

TEST_F(DictationControllerTest, EscapeLandingBeforeTheLoopHandlesItStillPreventsThePaste) {
    // The key handler clears the flag at once; the loop has not handled Cancel yet.
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    is_transcribing_ = false;
    transcriber_->results.send(std::pair<std::string, std::uint64_t>{"discard me", 10});
    run_until([&] { return hud_->calls.back() == "hide"; });
    run_for(30ms);
    EXPECT_TRUE(paster_->texts().empty());
    EXPECT_EQ(hud_->calls.back(), "hide");
    EXPECT_EQ(state_messages().back(), "transcribing");  // no "done"
}

TEST_F(DictationControllerTest, EscapeDuringThePasteDelayAborts) {
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    transcriber_->results.send(std::pair<std::string, std::uint64_t>{"almost", 10});
    // Run until "done" went out, then clear the flag inside the 12 ms pause.
    run_until([&] { return saw("done"); });
    is_transcribing_ = false;
    run_for(50ms);
    EXPECT_TRUE(paster_->texts().empty());
    EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
}

TEST_F(DictationControllerTest, SecondStopAbortsTheFirstOnlySecondTextPasted) {
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    command(DictationCommand::Start);
    command(DictationCommand::Stop);
    // The first task was aborted while it waited: the first answer released goes to the second task.
    transcriber_->results.send(std::pair<std::string, std::uint64_t>{"second", 5});
    run_until([&] { return !paster_->texts().empty(); });
    answer(std::pair<std::string, std::uint64_t>{"never", 5});
    EXPECT_EQ(paster_->texts(), std::vector<std::string>{"second"});
    // The first is not lost: it waits in the history, failed, with its clip.
    const auto entries = history_.get_stats_and_entries().second;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "second");
    EXPECT_TRUE(entries[1].failed());
    EXPECT_TRUE(history::recordings::find_clip(entries[1].id));
}

TEST_F(DictationControllerTest, AnswerQueuedWithTheNextCommandIsNeverActedOn) {
    // The engine's answer and the user's next key land in the same turn of the runtime: the loop handles the
    // command first while the answer's wake-up is already queued. The aborted task must not take another step.
    struct Case {
        DictationCommand command;
        std::vector<std::string> hud_after;
        std::vector<std::string> messages_after;
    };
    const std::vector<Case> cases = {
        {DictationCommand::Stop, {"transcribing|Transcribing|Esc to cancel"}, {"transcribing"}},
        {DictationCommand::Cancel, {"hide"}, {"cancelled"}},
    };
    transcriber_->gated = true;
    for (const auto& c : cases) {
        const std::string name = c.command == DictationCommand::Stop ? "stop" : "cancel";
        transcriber_->gates.clear();
        command(DictationCommand::Start);
        command(DictationCommand::Stop);
        ASSERT_EQ(transcriber_->gates.size(), 1u);
        hud_->calls.clear();
        state_messages();
        all_messages_.clear();

        const std::size_t entries_before = history_.get_stats_and_entries().second.size();
        queue_command(c.command);
        transcriber_->open_gate(0, std::pair<std::string, std::uint64_t>{"first", 5});
        run_for(40ms);
        EXPECT_EQ(hud_->calls, c.hud_after) << name;
        EXPECT_EQ(state_messages(), c.messages_after) << name;
        EXPECT_TRUE(paster_->texts().empty()) << name;
        // A newer dictation leaves the one it cut off in the history as failed, with its clip for a retry; a cancel
        // keeps nothing.
        const auto after = history_.get_stats_and_entries().second;
        const bool cut_off = c.command == DictationCommand::Stop;
        ASSERT_EQ(after.size(), entries_before + (cut_off ? 1 : 0)) << name;
        if (cut_off) {
            EXPECT_TRUE(after.front().failed()) << name;
            EXPECT_EQ(after.front().error, "The next dictation began before this one was transcribed");
            EXPECT_TRUE(history::recordings::find_clip(after.front().id)) << name;
        }

        if (cut_off) {
            // The second clip's answer is the one pasted.
            ASSERT_EQ(transcriber_->gates.size(), 2u);
            transcriber_->open_gate(1, std::pair<std::string, std::uint64_t>{"second", 6});
            run_until([&] { return !paster_->texts().empty() && !is_transcribing_; });
            EXPECT_EQ(paster_->texts(), std::vector<std::string>{"second"});
            run_until([&] { return history_.get_stats_and_entries().second.size() == entries_before + 2; });
            EXPECT_EQ(history_.get_stats_and_entries().second.size(), entries_before + 2);
            paster_->pasted.clear();
        }
        EXPECT_FALSE(is_transcribing_) << name;
    }
}

TEST_F(DictationControllerTest, FailedPasteIsToldAndStillRecorded) {
    struct Case {
        PasteFailure failure;
        const char* hud_error;
        const char* message;  // what the HUD page hears
        const char* log_line;
    };
    const Case cases[] = {
        {{runtime::Error("Failed to write to clipboard", runtime::Error("no display")), "Copy it from History", false},
         "error|Paste Failed|Copy it from History",
         R"({"hint":"Copy it from History","label":"Paste Failed","state":"error"})",
         "error ❌ Paste failed: Failed to write to clipboard: no display"},
        // Only the keys failed: the text waits on the clipboard, so the user is told to paste it.
        {{runtime::Error("Failed to post the paste keys", runtime::Error("no XTest")), "Press Ctrl+V to paste", true},
         "error|Paste Failed|Press Ctrl+V to paste",
         R"({"hint":"Press Ctrl+V to paste","label":"Paste Failed","state":"error"})",
         "warning ⚠️ Paste keys not posted, the text is on the clipboard: Failed to post the paste keys: no XTest"},
    };
    for (const Case& c : cases) {
        std::ostringstream log_stream;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_stream);
        sink->set_pattern("%l %v");
        auto& sinks = runtime::logger("tarnwick_engine")->sinks();
        sinks.push_back(sink);
        hud_->calls.clear();
        paster_->pasted.clear();
        const std::size_t entries_before = history_.get_stats_and_entries().second.size();

        paster_->failure = c.failure;
        command(DictationCommand::Start);
        command(DictationCommand::Stop);
        transcriber_->results.send(std::pair<std::string, std::uint64_t>{"kept", 7});
        run_until([&] { return hud_->calls.size() >= 5 && hud_->calls.back() == "hide"; });
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

        EXPECT_EQ(paster_->texts(), std::vector<std::string>{"kept"}) << c.hud_error;
        ASSERT_EQ(history_.get_stats_and_entries().second.size(), entries_before + 1) << c.hud_error;
        EXPECT_EQ(history_.get_stats_and_entries().second[0].text, "kept");
        // The HUD went away for the paste and comes back with the error for the usual time.
        EXPECT_EQ(hud_->calls, (std::vector<std::string>{"listening|Listening|Shift to lock • Esc to cancel",
                                                         "transcribing|Transcribing|Esc to cancel", "hide",
                                                         c.hud_error, "hide"}));
        // The HUD page hears the label and the hint too: a bare "error" would show it an engine error.
        const auto states = state_messages();
        EXPECT_EQ(std::vector<std::string>(states.end() - 2, states.end()),
                  (std::vector<std::string>{"done", c.message}));
        EXPECT_NE(log_stream.str().find(c.log_line), std::string::npos) << log_stream.str();
        EXPECT_FALSE(is_transcribing_);
    }
}

TEST_F(DictationControllerTest, LockSendsTheHintOfTheHoldKey) {
    hotkey_info_ = {"right_cmd", "k"};
    command(DictationCommand::Lock);
    const std::string hint = "Tap Right Cmd+K or Shift to finish • Esc to cancel";
    EXPECT_EQ(hud_->calls.back(), "listening|Listening (Locked)|" + hint);
    EXPECT_EQ(messages(), std::vector<std::string>{R"({"hint":")" + hint + R"(","state":"locked"})"});
}

TEST_F(DictationControllerTest, PreviewSendsTrimmedTextAndSkipsBlank) {
    transcriber_->preview_text = "  partial words \n";
    command(DictationCommand::Start);
    run_until([&] { return saw("preview:partial words"); });
    EXPECT_TRUE(saw("preview:partial words"));
    transcriber_->preview_text = "   ";
    all_messages_.clear();
    const int before = transcriber_->previews;
    run_until([&] { return transcriber_->previews >= before + 2; });
    EXPECT_GE(transcriber_->previews, before + 2);
    const auto m = state_messages();
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with("preview:"); }), 0);
    command(DictationCommand::Cancel);
}

TEST_F(DictationControllerTest, SoundsMarkStartStopAndCancelOrFailureOnlyWhenTurnedOn) {
    using Command = DictationCommand;
    struct Case {
        const char* name;
        bool sounds;
        std::function<void()> scenario;
        std::vector<std::string> cues;
    };
    const auto paste_ok = [&] { answer(std::pair<std::string, std::uint64_t>{"text", 5}); };
    const Case cases[] = {
        {"dictation pasted", true,
         [&] {
             command(Command::Start);
             command(Command::Stop);
             paste_ok();
         },
         {"start (microphone open)", "stop"}},
        {"dictation with the setting off", false,
         [&] {
             command(Command::Start);
             command(Command::Stop);
             paste_ok();
             command(Command::Start);
             command(Command::Cancel);
         },
         {}},
        {"arm, then a start that keeps the early stream", true,
         [&] {
             command(Command::Arm);
             command(Command::Start);
             command(Command::Stop);
             paste_ok();
         },
         {"start (microphone open)", "stop"}},
        {"press too short to start", true,
         [&] {
             command(Command::Arm);
             command(Command::Disarm);
         },
         {}},
        {"microphone blocked by the system", true,
         [&] {
             auto& shell = tarnwick::testing::fake_shell();
             shell.microphone_access = platform::MicrophoneAccess::Blocked;
             command(Command::Start);
             command(Command::Cancel);
             shell.microphone_access = platform::MicrophoneAccess::Allowed;
             shell.microphone_settings_opened = 0;
         },
         {"failure"}},
        {"cancelled while recording", true,
         [&] {
             command(Command::Start);
             command(Command::Cancel);
         },
         {"start (microphone open)", "failure"}},
        {"cancelled while the engine works", true,
         [&] {
             command(Command::Start);
             command(Command::Stop);
             is_transcribing_ = false;  // as the key handler does before it sends the Cancel
             command(Command::Cancel);
         },
         {"start (microphone open)", "stop", "failure"}},
        {"escape with nothing under way", true, [&] { command(Command::Cancel); }, {}},
        {"engine error", true,
         [&] {
             command(Command::Start);
             command(Command::Stop);
             answer(runtime::fail("HTTP 500"));
         },
         {"start (microphone open)", "stop", "failure"}},
        {"microphone unavailable: one failure, at the start", true,
         [&] {
             recorder_->start_ok = false;
             command(Command::Start);
             command(Command::Stop);
             run_until([&] { return hud_->calls.back() == "hide"; });
             recorder_->start_ok = true;
         },
         {"failure"}},
        {"paste failed", true,
         [&] {
             paster_->failure = PasteFailure{runtime::Error("no display"), "Copy it from History", false};
             command(Command::Start);
             command(Command::Stop);
             paste_ok();
             run_until([&] { return cues_->played.size() == 3; });
             paster_->failure.reset();
         },
         {"start (microphone open)", "stop", "failure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::AppConfig config = parts_.config->get();
        config.sounds_enabled = c.sounds;
        parts_.config->set(config);
        cues_->played.clear();
        c.scenario();
        run_for(50ms);
        EXPECT_EQ(cues_->played, c.cues);
    }
}

TEST(LevelMessage, Formula) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "vol:0.00"},  {4, "vol:0.00"},  {5, "vol:0.00"},  {6, "vol:0.02"},    {16, "vol:0.20"},
        {20, "vol:0.27"}, {25, "vol:0.36"}, {50, "vol:0.81"}, {60, "vol:0.99"},   {61, "vol:1.00"},
        {1000, "vol:1.00"},
    };
    for (const auto& [level, expected] : cases) EXPECT_EQ(level_message(level), expected) << level;
}

TEST(LockLabel, PresetsAndCombinationKeys) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"fn", "none", "Fn"},           {"opt", "", "Option"},        {"cmd", "none", "Command"},
        {"ctrl", "none", "Control"},    {"right_opt", "none", "Right Opt"}, {"right_cmd", "space", "Right Cmd+SPACE"},
        {"f8", "k", "Fn+K"},            {"fn", "ß", "Fn+SS"},          {"fn", "é", "Fn+É"},
    };
    for (const auto& [preset, secondary, expected] : cases) EXPECT_EQ(lock_label(preset, secondary), expected);
}


// ---- The system's microphone permission, asked at every Start ----

class MicrophoneAccessTest : public DictationControllerTest {
protected:
    ~MicrophoneAccessTest() override {
        auto& shell = tarnwick::testing::fake_shell();
        shell.microphone_access = platform::MicrophoneAccess::Allowed;
        shell.microphone_requests = 0;
        shell.microphone_settings_opened = 0;
    }
};

TEST_F(MicrophoneAccessTest, StartWithoutAccessRecordsNothingAndSaysWhyUntilTheStop) {
    using platform::MicrophoneAccess;
    struct Case {
        MicrophoneAccess access;
        std::string label;
        std::string hint;
        int requests;       // the system's own question, only before the user has answered
        int settings_opened;  // the settings pane, only once access was refused
    };
    const std::vector<Case> cases = {
        {MicrophoneAccess::Blocked, "Microphone blocked", "Allow Tarnwick under Settings > Microphone", 0, 1},
        {MicrophoneAccess::NotAsked, "Microphone access", "Answer the system's question, then hold the key again", 1,
         0},
    };
    auto& shell = tarnwick::testing::fake_shell();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        shell.microphone_access = c.access;
        shell.microphone_requests = 0;
        shell.microphone_settings_opened = 0;
        hud_->calls.clear();
        all_messages_.clear();
        messages();

        command(DictationCommand::Arm);
        EXPECT_TRUE(recorder_->devices.empty()) << "a refused microphone is not opened early either";
        command(DictationCommand::Start, 60ms);
        command(DictationCommand::Lock);
        EXPECT_TRUE(recorder_->devices.empty());
        EXPECT_FALSE(recorder_->recording);
        const std::string shown = "error|" + c.label + "|" + c.hint;
        EXPECT_EQ(hud_->calls, std::vector<std::string>{shown});
        const std::string told = nlohmann::json{{"hint", c.hint}, {"label", c.label}, {"state", "error"}}.dump();
        EXPECT_EQ(messages(), std::vector<std::string>{told}) << "no listening message and no meter";
        EXPECT_EQ(shell.microphone_requests.load(), c.requests);
        EXPECT_EQ(shell.microphone_settings_opened.load(), c.settings_opened);

        command(DictationCommand::Stop, 0ms);
        EXPECT_FALSE(is_transcribing_);
        EXPECT_EQ(hud_->calls, std::vector<std::string>{shown}) << "the reason stays up after the release";
        run_until([&] { return hud_->calls.back() == "hide"; });
        EXPECT_EQ(hud_->calls, (std::vector<std::string>{shown, "hide"}));
        EXPECT_EQ(messages(), std::vector<std::string>{told}) << "no transcribing, no error, no No Speech";
        EXPECT_EQ(recorder_->stops, 0);
        EXPECT_TRUE(transcriber_->modes.empty());
        EXPECT_TRUE(history_.get_stats_and_entries().second.empty());
    }

    // Allowed again (the user changed the setting): the next press records as usual.
    shell.microphone_access = MicrophoneAccess::Allowed;
    hud_->calls.clear();
    command(DictationCommand::Arm);
    command(DictationCommand::Start);
    EXPECT_EQ(recorder_->devices, std::vector<std::string>{"USB Mic"});
    EXPECT_EQ(hud_->calls, std::vector<std::string>{"listening|Listening|Shift to lock • Esc to cancel"});
    command(DictationCommand::Stop);
    answer(std::pair<std::string, std::uint64_t>{"heard", 7});
    run_until([&] { return !paster_->texts().empty(); });
    EXPECT_EQ(paster_->texts(), std::vector<std::string>{"heard"});
}

TEST_F(MicrophoneAccessTest, PressAfterARefusalIsNotHiddenByTheEarlierRelease) {
    auto& shell = tarnwick::testing::fake_shell();
    shell.microphone_access = platform::MicrophoneAccess::Blocked;
    command(DictationCommand::Start);
    command(DictationCommand::Stop, 0ms);
    shell.microphone_access = platform::MicrophoneAccess::Allowed;
    command(DictationCommand::Start, 60ms);  // longer than the 8 ms error display of the first release
    EXPECT_TRUE(recorder_->recording);
    EXPECT_EQ(hud_->calls.back(), "listening|Listening|Shift to lock • Esc to cancel");
    command(DictationCommand::Cancel);
}

}  // namespace
}  // namespace tarnwick::app
