// The cues as rendered (which notes, in which order, without clicks), the player that plays them off the caller's
// thread, and the guard that keeps them out of a recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/sound_cues.h"
#include "audio/sound_output.h"
#include "support/async_test.h"

namespace tarnwick::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The power of `hz` in samples [from, to) (Goertzel), per sample.
double power_at(const std::vector<float>& samples, std::size_t from, std::size_t to, double hz, double rate) {
    // This is the Goertzel coefficient 2·cos(2πf/rate). For 880 Hz at 48000 Hz it is about 1.987.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    // Indexes past the end are skipped, but `n` still counts the whole window, so missing samples
    // count as zeros.
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(to - from);
    // Dividing by n² makes the power independent of the window's length, so windows of different
    // sizes compare fairly.
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

// Which of `candidates` is loudest in the 20 ms around `at_ms`.
double dominant_hz(const std::vector<float>& samples, double at_ms, double rate,
                   const std::vector<double>& candidates) {
    // At 48 kHz and 30 ms, `centre` is 1440 and `half` is 480, so samples 960 to 1920 are scanned.
    // Callers keep `at_ms` at least 10 ms from the start so `centre - half` does not wrap.
    const auto centre = static_cast<std::size_t>(at_ms * rate / 1000.0);
    const auto half = static_cast<std::size_t>(0.010 * rate);
    double best = 0.0;
    double best_power = -1.0;
    for (double hz : candidates) {
        const double power = power_at(samples, centre - half, centre + half, hz, rate);
        // The strict comparison keeps the earlier candidate on a tie.
        if (power > best_power) {
            best_power = power;
            best = hz;
        }
    }
    return best;
}

// This has no guard against an empty range. Callers always pass a 10 ms window.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(SoundCues, EachCueSoundsItsNotesInOrderWithoutClicksAtAnyRate) {
    const std::vector<double> notes = {293.66, 587.33, 880.0};
    struct Case {
        SoundCue cue;
        double early_hz;  // heard 30 ms in
        double late_hz;   // heard 30 ms before the end
        bool gap;         // silent between its two notes
    };
    // Start should rise from the middle note to the top one, Stop should fall the other way, and
    // Failure should repeat the low note with silence between.
    const Case cases[] = {
        {SoundCue::Start, 587.33, 880.0, false},
        {SoundCue::Stop, 880.0, 587.33, false},
        {SoundCue::Failure, 293.66, 293.66, true},
    };
    for (const std::uint32_t rate : {44100u, 48000u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "cue " << static_cast<int>(c.cue) << " at " << rate);
            const std::vector<float> pcm = render_cue(c.cue, rate);
            const double length_ms = 1000.0 * static_cast<double>(pcm.size()) / rate;
            EXPECT_GE(length_ms, 100.0);
            EXPECT_LE(length_ms, 260.0) << "a cue long enough to talk over";
            // Exact equality on doubles works because `dominant_hz` returns one of the candidate
            // values unchanged.
            EXPECT_EQ(dominant_hz(pcm, 30.0, rate, notes), c.early_hz);
            EXPECT_EQ(dominant_hz(pcm, length_ms - 30.0, rate, notes), c.late_hz);
            float peak = 0.0f;
            for (float v : pcm) peak = std::max(peak, std::fabs(v));
            EXPECT_NEAR(peak, CUE_PEAK, 1e-4);
            // The envelope starts and ends at rest: no step at either end for the speaker to click on.
            EXPECT_LT(std::fabs(pcm.front()), 1e-3f);
            // The tail is allowed more than the start, 0.01 against 0.001.
            EXPECT_LT(std::fabs(pcm.back()), 0.01f);
            const std::size_t middle = pcm.size() / 2;
            // This is integer division: 44100 Hz gives 44 samples per ms, so the middle window is
            // 440 samples.
            const std::size_t ms = rate / 1000;
            if (c.gap) {
                EXPECT_LT(rms(pcm, middle - 5 * ms, middle + 5 * ms), 0.01) << "the double tone runs together";
            } else {
                EXPECT_GT(rms(pcm, middle - 5 * ms, middle + 5 * ms), 0.05) << "the two notes fall apart";
            }
        }
    }
    // A zero rate renders nothing instead of failing.
    EXPECT_TRUE(render_cue(SoundCue::Start, 0).empty());
}

// Two `begin` calls need two `end` calls. The tail runs from the latest end, not the last one
// reported: 50 ms plus the 100 ms tail keeps the guard muted up to t0+150ms.
TEST(PlaybackGuard, MutesFromTheRequestUntilTheTailAfterTheLastCue) {
    PlaybackGuard guard(100ms);
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(guard.muted(t0));
    guard.begin();
    guard.begin();
    EXPECT_TRUE(guard.muted(t0 + 1h)) << "muted for as long as a cue is playing, however long";
    guard.end(t0 + 50ms);
    EXPECT_TRUE(guard.muted(t0 + 1h)) << "the second cue still plays";
    guard.end(t0);  // ended earlier than the first: its tail must not shorten the first one's
    EXPECT_TRUE(guard.muted(t0 + 149ms));
    EXPECT_FALSE(guard.muted(t0 + 150ms));
}

// An output device that plays nothing: it records each play's rate, thread and samples, can be held in the middle
// of a play, and can be made to fail.
class FakeOutput final : public SoundOutput {
public:
    struct Played {
        std::uint32_t rate;
        std::thread::id thread;
        const float* data;
        std::size_t size;
        bool muted_meanwhile;
    };
    std::shared_ptr<PlaybackGuard> guard;
    // A play takes the entry at its own index among earlier plays. Once the list runs out, the
    // last rate is used.
    std::vector<std::uint32_t> rates{48000};  // taken in turn, the last one repeated
    bool fails = false;

    // The rate is chosen and the PCM fetched, then entry is announced and the call blocks while
    // held. The play is recorded whether or not it then fails, so failed plays are counted too.
    runtime::Status play(const std::function<std::span<const float>(std::uint32_t)>& pcm_at) override {
        std::unique_lock lock(mutex_);
        const std::uint32_t rate = rates[std::min(played_.size(), rates.size() - 1)];
        const std::span<const float> pcm = pcm_at(rate);
        ++entered_;
        changed_.notify_all();
        // Waiting releases `mutex_`, so `hold`, `release` and `played` stay usable while a play is
        // blocked.
        changed_.wait(lock, [this] { return !held_; });
        // The guard's state is sampled during the play, which is what `muted_meanwhile` reports.
        played_.push_back({rate, std::this_thread::get_id(), pcm.data(), pcm.size(), guard->muted(Clock::now())});
        if (fails) return runtime::fail("no output device");
        return {};
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        // Notifying after unlocking lets the woken play take the mutex at once.
        changed_.notify_all();
    }
    void wait_entered(int count) {
        std::unique_lock lock(mutex_);
        // On a timeout the ASSERT returns only from this helper, and the failure is still recorded
        // for the test.
        ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return entered_ >= count; }));
    }
    std::vector<Played> played() {
        std::lock_guard lock(mutex_);
        return played_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int entered_ = 0;
    std::vector<Played> played_;
};

struct PlayerRig {
    // A 0 ms tail makes the guard unmute as soon as the last cue ends.
    std::shared_ptr<PlaybackGuard> guard = std::make_shared<PlaybackGuard>(0ms);
    // Member order matters here: `guard` exists before this lambda reads it, and `player` is built
    // last from both.
    std::shared_ptr<FakeOutput> output = [this] {
        auto out = std::make_shared<FakeOutput>();
        out->guard = guard;
        return out;
    }();
    CuePlayer player{output, guard};
};

TEST(CuePlayer, PlaysOnItsOwnThreadWhileTheCallerGoesOnAndDropsWhatExceedsTheQueue) {
    PlayerRig rig;
    // Holding the device keeps the first cue blocked inside `play`, so later requests have to
    // queue.
    rig.output->hold();
    const auto asked = Clock::now();
    rig.player.play(SoundCue::Start);
    // This waits until the worker is inside the device, so the first cue is no longer in the
    // queue.
    rig.output->wait_entered(1);
    // The device is busy with the first cue: more requests return at once; two wait, the rest are dropped.
    for (SoundCue cue : {SoundCue::Stop, SoundCue::Failure, SoundCue::Start, SoundCue::Stop}) rig.player.play(cue);
    EXPECT_LT(Clock::now() - asked, 200ms) << "a request waited for the device";
    EXPECT_TRUE(rig.guard->muted(Clock::now())) << "the microphone is not muted while a cue plays";
    rig.output->release();
    rig.player.wait_idle();

    const auto played = rig.output->played();
    ASSERT_EQ(played.size(), 1u + CuePlayer::MAX_QUEUED);
    // Indexing `expected` by play order assumes the queued cues are the first ones asked for, in
    // order: Stop, then Failure.
    const std::vector<float> expected[] = {render_cue(SoundCue::Start, 48000), render_cue(SoundCue::Stop, 48000),
                                           render_cue(SoundCue::Failure, 48000)};
    for (std::size_t i = 0; i < played.size(); ++i) {
        EXPECT_NE(played[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(played[i].muted_meanwhile);
        ASSERT_EQ(played[i].size, expected[i].size()) << i;
        // `data` points into the player's rendered buffer, so its contents are compared directly.
        EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), played[i].data)) << i;
    }
    EXPECT_FALSE(rig.guard->muted(Clock::now())) << "the microphone stays muted after the last cue";
}

TEST(CuePlayer, RendersEachCueOncePerOutputRate) {
    PlayerRig rig;
    // Each play here takes the next rate: 44100, then 48000, then 44100 again.
    rig.output->rates = {44100, 48000, 44100};
    for (int i = 0; i < 3; ++i) {
        rig.player.play(SoundCue::Start);
        rig.player.wait_idle();
    }
    const auto played = rig.output->played();
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[0].size, render_cue(SoundCue::Start, 44100).size());
    EXPECT_EQ(played[1].size, render_cue(SoundCue::Start, 48000).size());
    // The same pointer for the third play shows the first 44100 rendering was reused rather than
    // made again.
    EXPECT_EQ(played[2].data, played[0].data) << "the cue was rendered again for a rate it had been rendered at";
}

TEST(CuePlayer, AFailingDeviceIsLoggedOnceUntilACuePlaysAgainAndNeverKeepsTheMicrophoneMuted) {
    // The capture collects the lines of the named logger so that warnings can be counted.
    tarnwick::testing::LogCapture log("tarnwick_engine::audio");
    PlayerRig rig;
    rig.output->fails = true;
    for (int i = 0; i < 3; ++i) {
        rig.player.play(SoundCue::Start);
        rig.player.wait_idle();
    }
    EXPECT_EQ(rig.output->played().size(), 3u);
    // Three failures in a row produce one warning.
    ASSERT_EQ(log.lines_at(spdlog::level::warn).size(), 1u);
    EXPECT_NE(log.lines_at(spdlog::level::warn)[0].find("no output device"), std::string::npos);
    EXPECT_FALSE(rig.guard->muted(Clock::now()));

    rig.output->fails = false;
    rig.player.play(SoundCue::Stop);
    rig.player.wait_idle();
    rig.output->fails = true;
    rig.player.play(SoundCue::Failure);
    rig.player.wait_idle();
    // A successful play resets the state, so the next failure warns again, making two warnings in
    // all.
    EXPECT_EQ(log.lines_at(spdlog::level::warn).size(), 2u) << "a device that failed again after working is said";
}

TEST(CuePlayer, ClosingWithCuesStillQueuedReleasesTheMicrophone) {
    auto guard = std::make_shared<PlaybackGuard>(0ms);
    auto output = std::make_shared<FakeOutput>();
    output->guard = guard;
    output->hold();
    // The thread is declared outside the block so it can be joined after the player is destroyed.
    // It uses `output`, which outlives both.
    std::thread releaser;
    {
        CuePlayer player(output, guard);
        player.play(SoundCue::Start);
        output->wait_entered(1);
        player.play(SoundCue::Stop);
        // The device lets go only once the player is being closed, with the Stop still waiting.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            output->release();
        });
    }
    releaser.join();
    // Only Start reached the device. The queued Stop was dropped at close, and the microphone is
    // still released.
    EXPECT_EQ(output->played().size(), 1u);
    EXPECT_FALSE(guard->muted(Clock::now()));
}

TEST(AudioEngineGuard, WhatTheMicrophoneHearsWhileACueMayBeHeardIsRecordedAsSilence) {
    // The fake host offers one 16 kHz mono 16-bit device and keeps the sink, so the test can push
    // buffers as if captured.
    class Host final : public CaptureHost {
    public:
        std::shared_ptr<CaptureSink> sink;
        runtime::Result<std::vector<InputDevice>> input_devices() override { return std::vector{InputDevice{0, "m"}}; }
        std::optional<InputDevice> default_input_device() override { return InputDevice{0, "m"}; }
        runtime::Result<InputConfig> default_input_config(const InputDevice&) override {
            return InputConfig{16000, 1, SampleFormat::I16};
        }
        runtime::Result<std::unique_ptr<CaptureStream>> build_input_stream(const InputDevice&, const InputConfig&,
                                                                           std::shared_ptr<CaptureSink> s) override {
            sink = std::move(s);
            struct Started final : CaptureStream {
                runtime::Status start() override { return {}; }
            };
            return std::make_unique<Started>();
        }
    };
    auto host = std::make_shared<Host>();
    // The one-hour tail means any cue that has ended still mutes everything that follows in this
    // test.
    auto guard = std::make_shared<PlaybackGuard>(1h);
    AudioEngine engine = AudioEngine::with_host(host, guard);
    ASSERT_TRUE(engine.start_recording(std::nullopt).has_value());
    const std::vector<std::int16_t> loud = {16384, -16384};

    host->sink->on_buffer(std::span<const std::int16_t>(loud));  // before any cue
    // The level is taken from the buffer as recorded, so it drops to 0 while muted.
    EXPECT_GT(engine.level(), 0u);
    guard->begin();
    host->sink->on_buffer(std::span<const std::int16_t>(loud));  // the cue is playing
    EXPECT_EQ(engine.level(), 0u);
    guard->end(Clock::now());
    host->sink->on_buffer(std::span<const std::int16_t>(loud));  // within its tail
    guard->begin();
    // This end is two hours in the past, but the tail from the earlier end still holds, so this
    // buffer is muted too.
    guard->end(Clock::now() - 2h);  // a cue long over
    // Only the tail of the cue before still holds: a cue ended two hours ago does not cut it short.
    host->sink->on_buffer(std::span<const std::int16_t>(loud));

    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    std::vector<std::int16_t> pcm;
    // The 44-byte WAV header is skipped, and each pair of bytes is read as a little-endian 16-bit
    // sample.
    for (std::size_t i = 44; i + 1 < wav->size(); i += 2) {
        pcm.push_back(static_cast<std::int16_t>((*wav)[i] | (*wav)[i + 1] << 8));
    }
    // Four buffers of two samples give eight samples: the first buffer unchanged, the three
    // guarded ones as zeros.
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{16384, -16384, 0, 0, 0, 0, 0, 0}))
        << "the clip keeps its length, with silence where the cue may be heard";

    // Without a guard (sounds never wired in) nothing is muted.
    auto plain_host = std::make_shared<Host>();
    // An engine built without a guard passes captured audio through untouched.
    AudioEngine plain = AudioEngine::with_host(plain_host);
    ASSERT_TRUE(plain.start_recording(std::nullopt).has_value());
    plain_host->sink->on_buffer(std::span<const std::int16_t>(loud));
    EXPECT_GT(plain.level(), 0u);
}

}  // namespace
}  // namespace tarnwick::audio
