#include "audio/ogg_opus_encoder.h"

#include <opusenc.h>

#include <limits>
#include <string>

namespace tarnwick::audio {
namespace {

struct EncoderDeleter {
    void operator()(OggOpusEnc* encoder) const { ope_encoder_destroy(encoder); }
};
struct CommentsDeleter {
    void operator()(OggOpusComments* comments) const { ope_comments_destroy(comments); }
};

runtime::Error opus_error(const char* what, int code) {
    return runtime::Error(std::string(what) + ": " + ope_strerror(code));
}

}  // namespace

struct OggOpusEncoder::State {
    EncodedClip bytes;  // the pages written so far; the library appends through on_page
    std::size_t samples_written = 0;
    std::unique_ptr<OggOpusEnc, EncoderDeleter> encoder;

    static int on_page(void* user, const unsigned char* page, opus_int32 length) {
        auto& out = static_cast<State*>(user)->bytes;
        out.insert(out.end(), page, page + length);
        return 0;
    }
    static int on_close(void*) { return 0; }
};

OggOpusEncoder::OggOpusEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
OggOpusEncoder::OggOpusEncoder(OggOpusEncoder&&) noexcept = default;
OggOpusEncoder& OggOpusEncoder::operator=(OggOpusEncoder&&) noexcept = default;
OggOpusEncoder::~OggOpusEncoder() = default;

runtime::Result<OggOpusEncoder> OggOpusEncoder::create(std::uint32_t input_rate_hz) {
    if (input_rate_hz == 0 || input_rate_hz > static_cast<std::uint32_t>(std::numeric_limits<opus_int32>::max())) {
        return runtime::fail("Unsupported sample rate for Opus: " + std::to_string(input_rate_hz));
    }
    std::unique_ptr<OggOpusComments, CommentsDeleter> comments(ope_comments_create());
    if (!comments) return runtime::fail("Failed to create the Opus stream's comments");
    auto state = std::make_unique<State>();
    static const OpusEncCallbacks callbacks{&State::on_page, &State::on_close};
    int error = OPE_OK;
    // Family 0: plain mono or stereo, no channel mapping table.
    state->encoder.reset(ope_encoder_create_callbacks(&callbacks, state.get(), comments.get(),
                                                      static_cast<opus_int32>(input_rate_hz), 1, 0, &error));
    if (!state->encoder) return runtime::fail(opus_error("Failed to create the Opus encoder", error));
    OggOpusEnc* encoder = state->encoder.get();
    // No decision delay: by default the library holds back two seconds of samples before it encodes any, so the
    // last two seconds of every clip were encoded only after the key's release (some 35 ms of the wait on a desktop
    // core). The audio does not change: a stream made either way decodes to the same samples.
    for (int result : {ope_encoder_ctl(encoder, OPUS_SET_BITRATE(OPUS_BITRATE_BPS)),
                       ope_encoder_ctl(encoder, OPUS_SET_VBR(1)),
                       ope_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)),
                       ope_encoder_ctl(encoder, OPE_SET_DECISION_DELAY(0))}) {
        if (result != OPE_OK) return runtime::fail(opus_error("Failed to configure the Opus encoder", result));
    }
    return OggOpusEncoder(std::move(state));
}

runtime::Status OggOpusEncoder::write(std::span<const float> samples) {
    if (!state_ || !state_->encoder) return runtime::fail("The Opus encoder is already finished");
    // The library takes an int count: large spans go in slices.
    constexpr std::size_t kSlice = 1u << 20;
    for (std::size_t at = 0; at < samples.size(); at += kSlice) {
        const std::size_t n = std::min(kSlice, samples.size() - at);
        const int result = ope_encoder_write_float(state_->encoder.get(), samples.data() + at, static_cast<int>(n));
        if (result != OPE_OK) return runtime::fail(opus_error("Opus encoding failed", result));
        state_->samples_written += n;
    }
    return {};
}

runtime::Result<EncodedClip> OggOpusEncoder::finish() && {
    if (!state_ || !state_->encoder) return runtime::fail("The Opus encoder is already finished");
    // The library cannot close a stream that never got a sample (it stops the process on an assertion).
    if (state_->samples_written == 0) {
        state_->encoder.reset();
        return runtime::fail("No audio to encode");
    }
    const int result = ope_encoder_drain(state_->encoder.get());
    state_->encoder.reset();
    if (result != OPE_OK) return runtime::fail(opus_error("Opus encoding failed", result));
    return std::move(state_->bytes);
}

}  // namespace tarnwick::audio
