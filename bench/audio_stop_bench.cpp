// The cost of turning a long recording into the WAV image: stop_recording (resample to 16 kHz + 16-bit encode) and
// the live-preview snapshot (copy + resample + encode) on 60 s of 48 kHz mono floats, beside memcpy of the same
// input bytes as the anchor. Target: a whole stop within 10x the memcpy time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/audio_engine.h"
#include "runtime/logging.h"

namespace {

using namespace tarnwick;

constexpr std::size_t SAMPLES = 60 * 48000;

// A capture layer with one 48 kHz mono float device; the recording is delivered by hand.
class BenchHost final : public audio::CaptureHost {
public:
    std::shared_ptr<audio::CaptureSink> sink;
    runtime::Result<std::vector<audio::InputDevice>> input_devices() override {
        return std::vector<audio::InputDevice>{{0, "bench"}};
    }
    std::optional<audio::InputDevice> default_input_device() override { return audio::InputDevice{0, "bench"}; }
    runtime::Result<audio::InputConfig> default_input_config(const audio::InputDevice&) override {
        return audio::InputConfig{48000, 1, audio::SampleFormat::F32};
    }
    runtime::Result<std::unique_ptr<audio::CaptureStream>> build_input_stream(
        const audio::InputDevice&, const audio::InputConfig&, std::shared_ptr<audio::CaptureSink> s) override {
        sink = std::move(s);
        return std::make_unique<Stream>();
    }

private:
    struct Stream final : audio::CaptureStream {
        runtime::Status start() override { return {}; }
    };
};

const std::vector<float>& recording() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(SAMPLES);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.6f * std::sin(static_cast<float>(i) * 0.0573f);
        return s;
    }();
    return samples;
}

void quiet() { runtime::logger("tarnwick_engine::audio")->set_level(spdlog::level::off); }

void BM_Memcpy60s(benchmark::State& state) {
    const auto& in = recording();
    std::vector<float> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size() * sizeof(float)));
}

void BM_StopRecording60s(benchmark::State& state) {
    quiet();
    auto host = std::make_shared<BenchHost>();
    auto engine = audio::AudioEngine::with_host(host);
    const auto& in = recording();
    for (auto _ : state) {
        state.PauseTiming();
        auto stream = engine.start_recording(std::nullopt);
        host->sink->on_buffer(std::span<const float>(in));
        state.ResumeTiming();
        auto image = engine.stop_recording();
        benchmark::DoNotOptimize(image->data());
        state.PauseTiming();
        image->clear();  // freed outside the timed part, like the caller's own use of it
        stream->reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size() * sizeof(float)));
}

void BM_Snapshot60s(benchmark::State& state) {
    quiet();
    auto host = std::make_shared<BenchHost>();
    auto engine = audio::AudioEngine::with_host(host);
    auto stream = engine.start_recording(std::nullopt);
    const auto& in = recording();
    host->sink->on_buffer(std::span<const float>(in));
    for (auto _ : state) {
        auto image = engine.get_current_wav_snapshot();
        benchmark::DoNotOptimize(image->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size() * sizeof(float)));
}

BENCHMARK(BM_Memcpy60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopRecording60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot60s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
