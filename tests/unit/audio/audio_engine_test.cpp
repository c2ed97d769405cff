// The recording engine over a stand-in capture layer: device choice, every failure of a start, the capture
// callback, the snapshot threshold, the stop and its log lines.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "runtime/logging.h"

namespace tarnwick::audio {
namespace {

// A capture layer with a scripted device list. The test delivers buffers through the sink the engine hands over.
class FakeHost final : public CaptureHost {
public:
    std::vector<InputDevice> devices;
    std::optional<int> default_index;
    bool enumeration_fails = false;
    std::map<int, runtime::Result<InputConfig>> configs;  // missing: 48 kHz stereo float
    std::optional<runtime::Error> build_error;
    std::optional<runtime::Error> start_error;

    // refresh_devices(): refused while a stream is live; otherwise counted and `on_refresh` run (the host's
    // devices as read anew).
    int refreshes = 0;
    std::function<void(FakeHost&)> on_refresh;
    bool refresh_devices() override {
        if (*live_streams > 0) return false;
        ++refreshes;
        if (on_refresh) on_refresh(*this);
        return true;
    }

    std::vector<int> built_on;                  // device index of every stream built
    std::shared_ptr<CaptureSink> sink;          // the latest stream's sink
    std::shared_ptr<int> live_streams = std::make_shared<int>(0);

    runtime::Result<std::vector<InputDevice>> input_devices() override {
        if (enumeration_fails) return runtime::fail("enumeration failed");
        return devices;
    }
    std::optional<InputDevice> default_input_device() override {
        if (!default_index) return std::nullopt;
        for (const auto& d : devices) {
            if (d.index == *default_index) return d;
        }
        return InputDevice{*default_index, std::nullopt};
    }
    runtime::Result<InputConfig> default_input_config(const InputDevice& device) override {
        if (auto it = configs.find(device.index); it != configs.end()) return it->second;
        return InputConfig{48000, 2, SampleFormat::F32};
    }
    runtime::Result<std::unique_ptr<CaptureStream>> build_input_stream(const InputDevice& device,
                                                                       const InputConfig&,
                                                                       std::shared_ptr<CaptureSink> s) override {
        if (build_error) return runtime::fail(*build_error);
        built_on.push_back(device.index);
        sink = std::move(s);
        return std::make_unique<Stream>(live_streams, start_error);
    }

private:
    struct Stream final : CaptureStream {
        Stream(std::shared_ptr<int> live, std::optional<runtime::Error> error) : live_(live), error_(error) {
            ++*live_;
        }
        ~Stream() override { --*live_; }
        runtime::Status start() override {
            if (error_) return runtime::fail(*error_);
            return {};
        }
        std::shared_ptr<int> live_;
        std::optional<runtime::Error> error_;
    };
};

// Collects the audio module's log lines as "level message".
class AudioLog {
public:
    AudioLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_pattern("%l %v");
        logger_ = runtime::logger("tarnwick_engine::audio");
        logger_->sinks().push_back(sink_);
    }
    ~AudioLog() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return lines;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

std::shared_ptr<FakeHost> host_with_devices() {
    auto host = std::make_shared<FakeHost>();
    host->devices = {{0, "Built-in Microphone"}, {1, std::nullopt}, {2, "USB Mic"}, {3, "USB Mic"},
                     {4, " Headset "}};
    host->default_index = 0;
    return host;
}

std::uint32_t u32_at(const WavImage& image, std::size_t offset) {
    return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
           static_cast<std::uint32_t>(image[offset + 2]) << 16 | static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

TEST(AudioEngineStart, ChoosesTheNamedDeviceOrFallsBackToTheDefault) {
    struct Case {
        std::optional<std::string> requested;
        int expected_index;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {"default", 0},
        {"", 0},
        {" \t ", 0},
        {"\u3000", 0},                // Unicode white space is blank too
        {"USB Mic", 2},               // first of two devices with the same name
        {" Headset ", 4},             // matched untrimmed
        {"Headset", 0},               // ... so the trimmed name is not a match
        {"usb mic", 0},               // case-sensitive
        {"Disconnected Mic", 0},      // not connected: default, silently
        {"Default", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested.value_or("<absent>"));
        auto host = host_with_devices();
        AudioLog log;
        auto engine = AudioEngine::with_host(host);
        auto stream = engine.start_recording(c.requested);
        ASSERT_TRUE(stream.has_value()) << stream.error().debug();
        ASSERT_EQ(host->built_on, std::vector<int>{c.expected_index});
        // One line, naming the device actually opened; a fallback adds nothing.
        const std::string name = c.expected_index == 0 ? "Built-in Microphone" : *host->devices[c.expected_index].name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"info Audio stream started on device '" + name +
                                                        "' (Sample rate: 48000 Hz, Channels: 2)"});
    }
}

TEST(AudioEngineStart, EnumerationFailureAndUnreadableDefaultName) {
    auto host = host_with_devices();
    host->enumeration_fails = true;
    host->default_index = 7;  // a default device whose name cannot be read
    AudioLog log;
    auto engine = AudioEngine::with_host(host);
    ASSERT_TRUE(engine.start_recording("USB Mic").has_value());
    EXPECT_EQ(host->built_on, std::vector<int>{7});
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info Audio stream started on device 'Unknown' (Sample rate: 48000 Hz, Channels: 2)"});
}

TEST(AudioEngineStart, EveryFailureHasItsMessageAndLeavesTheEngineRecordingNothing) {
    struct Case {
        const char* name;
        void (*arrange)(FakeHost&);
        std::string message;
        std::string debug;
    };
    const Case cases[] = {
        {"no device", [](FakeHost& h) { h.devices.clear(), h.default_index.reset(); },
         "No audio input device found", "No audio input device found"},
        {"no default configuration",
         [](FakeHost& h) { h.configs.emplace(0, std::unexpected(runtime::Error("device busy"))); },
         "Failed to get default input config", "Failed to get default input config: device busy"},
        {"32-bit integer format", [](FakeHost& h) { h.configs.emplace(0, InputConfig{44100, 1, SampleFormat::I32}); },
         "Unsupported audio sample format: I32", "Unsupported audio sample format: I32"},
        {"unsigned 8-bit format", [](FakeHost& h) { h.configs.emplace(0, InputConfig{8000, 1, SampleFormat::U8}); },
         "Unsupported audio sample format: U8", "Unsupported audio sample format: U8"},
        {"build error", [](FakeHost& h) { h.build_error = runtime::Error("Invalid number of channels"); },
         "Invalid number of channels", "Invalid number of channels"},
        {"start error", [](FakeHost& h) { h.start_error = runtime::Error("Device unavailable"); },
         "Failed to start audio stream", "Failed to start audio stream: Device unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = host_with_devices();
        c.arrange(*host);
        AudioLog log;
        auto engine = AudioEngine::with_host(host);
        auto stream = engine.start_recording("default");
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().message(), c.message);
        EXPECT_EQ(stream.error().debug(), c.debug);
        EXPECT_EQ(*host->live_streams, 0) << "a stream that failed to start is closed";
        // The one line: the devices read again before the second and last try.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "warning Opening the microphone failed (" + c.debug +
                                      "): read the audio devices again, trying once more");
        EXPECT_EQ(host->refreshes, 1);
        // A failed start leaves is_recording raised and nothing recorded.
        EXPECT_TRUE(engine.is_recording());
        EXPECT_FALSE(engine.get_current_wav_snapshot().has_value());
        auto wav = engine.stop_recording();
        ASSERT_FALSE(wav.has_value());
        EXPECT_EQ(wav.error().message(), "No audio samples recorded");
        EXPECT_FALSE(engine.is_recording());
    }
}

// A microphone unplugged and plugged back (or a new default) is seen only once the layer reads its devices again:
// a failed start does that and tries once more; a start that works, or a layer that cannot re-read, tries once.
TEST(AudioEngineStart, AFailedStartReadsTheDevicesAgainAndRetriesOnce) {
    {
        // The USB microphone came back under a new device number: the retry opens it.
        auto host = host_with_devices();
        host->build_error = runtime::Error("Device unavailable");
        host->on_refresh = [](FakeHost& h) {
            h.build_error.reset();
            h.devices.push_back({7, "USB Mic 2"});
        };
        auto engine = AudioEngine::with_host(host);
        auto stream = engine.start_recording("USB Mic 2");
        ASSERT_TRUE(stream) << stream.error().debug();
        EXPECT_EQ(host->refreshes, 1);
        EXPECT_EQ(host->built_on, std::vector<int>{7});
    }
    {
        // Still gone after the refresh: the layer's error, after exactly one retry.
        auto host = host_with_devices();
        host->build_error = runtime::Error("Device unavailable");
        auto engine = AudioEngine::with_host(host);
        auto stream = engine.start_recording("USB Mic");
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().debug(), "Device unavailable");
        EXPECT_EQ(host->refreshes, 1);
    }
    {
        // A working start reads nothing again.
        auto host = host_with_devices();
        auto engine = AudioEngine::with_host(host);
        ASSERT_TRUE(engine.start_recording(std::nullopt));
        EXPECT_EQ(host->refreshes, 0);
    }
    {
        // Another stream is open: the layer refuses to re-read, and the start is not tried a second time.
        auto host = host_with_devices();
        auto engine = AudioEngine::with_host(host);
        auto first = engine.start_recording(std::nullopt);
        ASSERT_TRUE(first);
        host->start_error = runtime::Error("Device busy");
        auto second = engine.start_recording(std::nullopt);
        EXPECT_FALSE(second);
        EXPECT_EQ(host->refreshes, 0);
        EXPECT_EQ(host->built_on.size(), 2u);
    }
}

TEST(AudioEngineRecording, StereoFloatBufferGivesMonoSamplesAndTheLevel) {
    auto host = host_with_devices();
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    const std::vector<float> buffer = {0.5f, 0.1f, 0.2f, 0.2f};
    host->sink->on_buffer(std::span<const float>(buffer));
    EXPECT_EQ(engine.level(), 291u);
    engine.set_sample_rate(16000);  // no resampling: the WAV shows the stored samples
    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->size(), 48u);
    auto pcm = [&](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((*wav)[44 + 2 * i] | (*wav)[45 + 2 * i] << 8));
    };
    EXPECT_EQ(pcm(0), static_cast<std::int16_t>(0.3f * 32767.0f));
    EXPECT_EQ(pcm(1), static_cast<std::int16_t>(0.2f * 32767.0f));
}

TEST(AudioEngineRecording, SixteenBitMinimumIsStoredBelowMinusOneAndWrittenAsMinus32767) {
    auto host = host_with_devices();
    host->configs.emplace(0, InputConfig{16000, 1, SampleFormat::I16});
    auto engine = AudioEngine::with_host(host);
    ASSERT_TRUE(engine.start_recording(std::nullopt).has_value());
    const std::vector<std::int16_t> buffer = {-32768, 32767};
    host->sink->on_buffer(std::span<const std::int16_t>(buffer));
    EXPECT_EQ(engine.level(), 1000u);
    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(wav->begin() + 44, wav->end()),
              (std::vector<std::uint8_t>{0x01, 0x80, 0xff, 0x7f}));
}

TEST(AudioEngineRecording, OneSecondAt48kHzBecomesThe32044ByteImageAndIsLogged) {
    auto host = host_with_devices();
    host->configs.emplace(0, InputConfig{48000, 1, SampleFormat::F32});
    AudioLog log;
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    std::vector<float> buffer(480);
    for (int chunk = 0; chunk < 100; ++chunk) {
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = 0.5f * std::sin(static_cast<float>(chunk * 480 + i) * 0.01f);
        }
        host->sink->on_buffer(std::span<const float>(buffer));
    }
    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->size(), 32044u);
    EXPECT_EQ(u32_at(*wav, 4), 32036u);
    EXPECT_EQ(u32_at(*wav, 40), 32000u);
    EXPECT_EQ(log.lines().back(), "info Audio recorded: 16000 samples (32044 WAV bytes)");
    // The stop took the recording out: a second stop has nothing.
    auto again = engine.stop_recording();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "No audio samples recorded");
}

TEST(AudioEngineRecording, DiscardDropsTheRecordingWithoutAnImageOrALogLine) {
    // A press that ended before the hold threshold: what its early start heard is thrown away.
    auto host = host_with_devices();
    AudioLog log;
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    const std::vector<float> buffer(960, 0.25f);
    host->sink->on_buffer(std::span<const float>(buffer));
    EXPECT_GT(engine.level(), 0u);
    const std::size_t lines_before = log.lines().size();
    engine.discard_recording();
    EXPECT_FALSE(engine.is_recording());
    EXPECT_EQ(engine.level(), 0u);
    EXPECT_EQ(log.lines().size(), lines_before);
    host->sink->on_buffer(std::span<const float>(buffer));  // late buffers of the still-open stream are dropped
    auto wav = engine.stop_recording();
    ASSERT_FALSE(wav.has_value());
    EXPECT_EQ(wav.error().message(), "No audio samples recorded");
}

TEST(AudioEngineEncoding, TheClipCarriesAnOpusCopyOfTheWholeRecordingBesideTheUnchangedWav) {
    auto host = host_with_devices();
    host->configs.emplace(0, InputConfig{44100, 2, SampleFormat::I16});
    AudioLog log;
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    const int workers_before = LiveOpusEncoder::running_workers();
    engine.start_encoding();
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before + 1);
    // 1.5 s of stereo 16-bit tone in 10 ms buffers, at a real-time pace for the first half so the worker has
    // turns during the recording.
    std::vector<std::int16_t> buffer(2 * 441);
    for (int chunk = 0; chunk < 150; ++chunk) {
        for (std::size_t i = 0; i < 441; ++i) {
            const auto v = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(chunk * 441 + i) * 0.05));
            buffer[2 * i] = buffer[2 * i + 1] = v;
        }
        host->sink->on_buffer(std::span<const std::int16_t>(buffer));
        if (chunk < 75) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto clip = engine.stop_recording_clip();
    ASSERT_TRUE(clip.has_value()) << clip.error().message();
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before);
    EXPECT_EQ(clip->wav.size(), WAV_HEADER_BYTES + 2u * 24000u);  // the WAV image as without encoding
    ASSERT_TRUE(clip->ogg_opus.has_value());
    ASSERT_GT(clip->ogg_opus->size(), 36u);
    EXPECT_EQ(std::string(clip->ogg_opus->begin(), clip->ogg_opus->begin() + 4), "OggS");
    // 24 kbit/s: about 4.5 kB for 1.5 s, against 48 kB of WAV.
    EXPECT_LT(clip->ogg_opus->size(), clip->wav.size() / 5);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "info Audio encoded: " + std::to_string(clip->ogg_opus->size()) + " Ogg Opus bytes"),
              lines.end());
}

TEST(AudioEngineEncoding, DiscardPlainStopAndANewEncodingLeaveNoWorkerBehind) {
    auto host = host_with_devices();
    auto engine = AudioEngine::with_host(host);
    const int workers_before = LiveOpusEncoder::running_workers();
    const std::vector<float> buffer(960, 0.25f);

    ASSERT_TRUE(engine.start_recording("default").has_value());
    engine.start_encoding();
    engine.start_encoding();  // a second copy replaces the first
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before + 1);
    host->sink->on_buffer(std::span<const float>(buffer));
    engine.discard_recording();  // a cancelled press
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before);

    ASSERT_TRUE(engine.start_recording("default").has_value());
    engine.start_encoding();
    host->sink->on_buffer(std::span<const float>(buffer));
    EXPECT_TRUE(engine.stop_recording().has_value());  // the WAV alone: the copy is dropped
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before);

    // Without start_encoding the clip is WAV only.
    ASSERT_TRUE(engine.start_recording("default").has_value());
    host->sink->on_buffer(std::span<const float>(buffer));
    auto clip = engine.stop_recording_clip();
    ASSERT_TRUE(clip.has_value());
    EXPECT_FALSE(clip->ogg_opus.has_value());
}

TEST(AudioEngineRecording, SnapshotNeedsPointEightSecondsAndLeavesTheRecordingInPlace) {
    auto host = host_with_devices();
    host->configs.emplace(0, InputConfig{48000, 1, SampleFormat::F32});
    AudioLog log;
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    const std::vector<float> tenth(4800, 0.25f);
    for (int i = 0; i < 7; ++i) host->sink->on_buffer(std::span<const float>(tenth));
    EXPECT_FALSE(engine.get_current_wav_snapshot().has_value()) << "33600 samples are below 38400";
    host->sink->on_buffer(std::span<const float>(tenth));
    auto snapshot = engine.get_current_wav_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->size(), 44u + 2u * 12800u);
    auto second = engine.get_current_wav_snapshot();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *snapshot);
    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(*wav, *snapshot);
    EXPECT_EQ(log.lines().size(), 2u) << "the snapshots log nothing: only the start and the stop";
    EXPECT_FALSE(engine.get_current_wav_snapshot().has_value()) << "not recording";
}

TEST(AudioEngineRecording, StopRightAfterStartFails) {
    auto host = host_with_devices();
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    auto wav = engine.stop_recording();
    ASSERT_FALSE(wav.has_value());
    EXPECT_EQ(wav.error().message(), "No audio samples recorded");
}

TEST(AudioEngineRecording, BuffersOutsideARecordingAreDroppedAndAStartForgetsTheLastRecording) {
    auto host = host_with_devices();
    host->configs.emplace(0, InputConfig{16000, 1, SampleFormat::F32});
    auto engine = AudioEngine::with_host(host);
    auto copy = engine;  // copies share the state
    const std::vector<float> loud(100, 0.9f);
    const std::vector<float> quiet(10, 0.1f);

    host->configs.emplace(0, InputConfig{16000, 1, SampleFormat::F32});
    auto first = engine.start_recording("default");
    ASSERT_TRUE(first.has_value());
    auto first_sink = host->sink;
    first_sink->on_buffer(std::span<const float>(loud));
    EXPECT_TRUE(copy.is_recording());
    EXPECT_EQ(copy.level(), 900u);

    // A new start empties what the previous one captured and resets the level.
    auto second = copy.start_recording("default");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(engine.level(), 0u);
    host->sink->on_buffer(std::span<const float>(quiet));
    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->size(), 44u + 20u);

    // The stream is still alive (the caller drops it), but what it delivers now is dropped.
    host->sink->on_buffer(std::span<const float>(loud));
    EXPECT_EQ(engine.level(), 100u) << "the level of the last buffer taken";
    EXPECT_FALSE(engine.stop_recording().has_value());

    EXPECT_EQ(*host->live_streams, 2);
    first->reset();
    second = runtime::Result<AudioStream>(AudioStream());
    EXPECT_EQ(*host->live_streams, 0) << "dropping the handles closes the streams";
}

TEST(AudioEngineRecording, StreamErrorsAreLoggedAndChangeNothing) {
    auto host = host_with_devices();
    host->configs.emplace(0, InputConfig{16000, 1, SampleFormat::F32});
    auto engine = AudioEngine::with_host(host);
    auto stream = engine.start_recording("default");
    ASSERT_TRUE(stream.has_value());
    const std::vector<float> buffer(10, 0.5f);
    host->sink->on_buffer(std::span<const float>(buffer));
    AudioLog log;
    host->sink->on_error(runtime::Error("stream stopped", runtime::Error("device unplugged")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error Audio recording error: stream stopped: device unplugged"});
    EXPECT_TRUE(engine.is_recording());
    auto wav = engine.stop_recording();
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->size(), 44u + 20u);
}

TEST(AudioEngineDevices, ListsEachReadableNameOnceInHostOrder) {
    auto host = host_with_devices();
    EXPECT_EQ(list_input_devices(*host), (std::vector<std::string>{"Built-in Microphone", "USB Mic", " Headset "}));
    host->enumeration_fails = true;
    EXPECT_TRUE(list_input_devices(*host).empty());
}

}  // namespace
}  // namespace tarnwick::audio
