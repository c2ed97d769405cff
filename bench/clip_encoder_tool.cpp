// Encodes a 16-bit mono WAV file with the application's own clip encoders, for the benchmarks that judge what the
// engines receive:  tarnwick_clip_encoder opus|flac <in.wav> <out>
// Opus takes the file at its own rate (as the recorder feeds the capture rate); FLAC wants the 16 kHz WAV image.
#include "audio/flac_encoder.h"
#include "audio/ogg_opus_encoder.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: tarnwick_clip_encoder opus|flac <in.wav> <out>");
    const std::string mode = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A canonical 44-byte header, as sox and the recorder write it.
    if (wav.size() < 44 || std::string(wav.begin(), wav.begin() + 4) != "RIFF") return fail("not a WAV file");
    const std::uint32_t rate = u32_at(wav, 24);
    std::vector<std::uint8_t> out;
    if (mode == "flac") {
        auto flac = tarnwick::audio::flac_from_wav(wav);
        if (!flac) return fail(flac.error().message());
        out = std::move(*flac);
    } else if (mode == "opus") {
        std::vector<float> samples;
        for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
            samples.push_back(static_cast<float>(static_cast<std::int16_t>(wav[at] | wav[at + 1] << 8)) / 32767.0f);
        }
        auto encoder = tarnwick::audio::OggOpusEncoder::create(rate);
        if (!encoder) return fail(encoder.error().message());
        if (auto written = encoder->write(samples); !written) return fail(written.error().message());
        auto stream = std::move(*encoder).finish();
        if (!stream) return fail(stream.error().message());
        out = std::move(*stream);
    } else {
        return fail("unknown form " + mode);
    }
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                    static_cast<std::streamsize>(out.size()));
    return 0;
}
