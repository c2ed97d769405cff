// Building the Gemini request (Base64 of the clip inside the JSON body) for a 60 s clip, next to OpenSSL's plain
// Base64 of the same bytes as the anchor. Target: the request build costs at most 1.5x the plain Base64.
#include "engine/gemini.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// 60 s of 16 kHz mono 16-bit audio plus the 44-byte header: 1,920,044 bytes.
const std::vector<std::uint8_t>& sixty_second_clip() {
    static const std::vector<std::uint8_t> clip = [] {
        std::vector<std::uint8_t> out(44 + 60 * 16000 * 2);
        std::uint32_t state = 12345;
        for (auto& b : out) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        return out;
    }();
    return clip;
}

void BM_OpenSslBase64(benchmark::State& state) {
    const auto& clip = sixty_second_clip();
    std::string out(4 * ((clip.size() + 2) / 3) + 1, '\0');
    for (auto _ : state) {
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), clip.data(),
                                      static_cast<int>(clip.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clip.size()));
}
BENCHMARK(BM_OpenSslBase64)->Unit(benchmark::kMicrosecond);

void BM_GeminiRequestBody(benchmark::State& state) {
    const auto& clip = sixty_second_clip();
    const auto engine = tarnwick::engine::GeminiAudioEngine::create(
        "key", "Format the dictated text with punctuation and capitalisation.", std::nullopt);
    for (auto _ : state) {
        std::string body = engine.request_body(clip);
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clip.size()));
}
BENCHMARK(BM_GeminiRequestBody)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
