// The forms a clip goes out in: Ogg Opus first, then (after a format rejection) FLAC and WAV, remembered per engine
// for the process. Checked on the exact requests the stand-in servers receive.
#include "engine/dispatcher.h"
#include "engine/gemini.h"
#include "engine/openai.h"

#include "cloud_fixture.h"

#include <openssl/evp.h>

namespace tarnwick::engine::test {
namespace {

// kOpus is what each full clip carries as its Ogg Opus copy and kFlac is what its FLAC encoder
// returns, so every request's audio can be matched byte for byte to the form it went out in.
const Audio kOpus = {'O', 'g', 'g', 'S', 0x00, 0x02, 0xff, 0x80};
const Audio kFlac = {'f', 'L', 'a', 'C', 0x00, 0x00, 0x00, 0x22, 0x7f};

// What one request carried as its audio: the declared type and the bytes.
struct SentAudio {
    std::string type;
    Audio bytes;
    // Defaulted equality lets a whole vector of sent audio be checked in one EXPECT_EQ; the
    // operator below makes a failure print the type and byte count rather than raw bytes.
    bool operator==(const SentAudio&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SentAudio& s) { return out << s.type << " (" << s.bytes.size() << " bytes)"; }

// Decodes a base64 field back to bytes. The buffer is sized to the text length, which is never
// smaller than the decoded size of 3 bytes per 4 characters; a negative result from the decoder
// gives an empty Audio.
Audio from_base64(const std::string& text) {
    std::string decoded(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding's bytes too.
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    return Audio(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(size));
}

// Reads the audio from the second part of the first content entry of a Gemini request: its
// declared mimeType and its base64 data decoded to bytes.
SentAudio gemini_audio(const RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body);
    const auto& inline_data = body["contents"][0]["parts"][1]["inlineData"];
    return {inline_data["mimeType"].get<std::string>(), from_base64(inline_data["data"].get<std::string>())};
}

// The multipart file part: "filename (type)" and its bytes.
SentAudio openai_audio(const RecordedRequest& r) {
    const std::string marker = "name=\"file\"; filename=\"";
    const auto at = r.body.find(marker);
    // A body with no file part gives a value no expected SentAudio can equal, so the comparison
    // fails with a readable message.
    if (at == std::string::npos) return {"no file part", {}};
    const auto name_end = r.body.find('"', at + marker.size());
    const std::string name = r.body.substr(at + marker.size(), name_end - at - marker.size());
    // 14 is the length of "Content-Type: ", so type_at lands on the first character of the
    // declared type.
    const auto type_at = r.body.find("Content-Type: ", name_end) + 14;
    const auto type_end = r.body.find("\r\n", type_at);
    // Adding 4 steps over the blank line that ends the part's headers; the bytes then run up to
    // the CRLF before the next boundary.
    const auto data_at = type_end + 4;
    const auto data_end = r.body.find("\r\n--", data_at);
    return {name + " (" + r.body.substr(type_at, type_end - type_at) + ")",
            Audio(r.body.begin() + static_cast<std::ptrdiff_t>(data_at),
                  r.body.begin() + static_cast<std::ptrdiff_t>(data_end))};
}

// ClipForms holds each engine's remembered form for the whole process, not per engine object, so
// it is cleared before and after every test to keep one test's fallback from choosing the first
// form of the next.
class AudioFormsTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ClipForms::forget_all();
    }
    void TearDown() override {
        ClipForms::forget_all();
        CloudTest::TearDown();
    }

    // A clip with all three forms; counts the FLAC encodings.
    Clip full_clip() {
        // The encoder checks it is handed the clip's WAV bytes and counts its calls, so tests can
        // see whether, and how often, the engine asked for FLAC.
        return Clip{.wav = clip(), .ogg_opus = kOpus, .to_flac = [this](const Audio& wav) -> runtime::Result<Audio> {
                        ++flac_encodings;
                        EXPECT_EQ(wav, clip());
                        return kFlac;
                    }};
    }
    runtime::Result<Transcript> gemini_run(const Clip& c) {
        // With no model given, requests start at gemini-2.5-flash; a non-format error moves on to
        // gemini-2.0-flash, as the targets checked below show.
        const auto engine = GeminiAudioEngine::create(gemini_key, "p", std::nullopt);
        return testing::run_task(engine.transcribe_and_format_audio(c));
    }
    runtime::Result<Transcript> openai_run(const Clip& c) {
        const OpenAIEngine engine(openai_key, "");
        return testing::run_task(engine.transcribe_and_format_audio(c));
    }
    // Decodes every request recorded so far, in arrival order, including those from earlier clips
    // in the same test, which is why later checks take back() or a slice.
    std::vector<SentAudio> gemini_sent() const {
        std::vector<SentAudio> out;
        for (const auto& r : gemini.requests()) out.push_back(gemini_audio(r));
        return out;
    }
    std::vector<SentAudio> openai_sent() const {
        std::vector<SentAudio> out;
        for (const auto& r : openai.requests()) out.push_back(openai_audio(r));
        return out;
    }

    int flac_encodings = 0;
    // Captures the named logger so a test can check that the INFO line about a settled form is
    // written once.
    testing::LogCapture engine_log{"tarnwick_engine::engine"};
};

// Only status 400 counts, and only when the message names the MIME type, file format, audio
// decoding or codec; a 415 or 500 about audio is not a rejection, nor is a 400 about the JSON
// payload or the key.
TEST(FormatRejectionTest, OnlyA400NamingTheAudioOrItsFormat) {
    struct Case {
        long status;
        std::string message;
        bool rejection;
    };
    const std::vector<Case> cases = {
        {400, R"({"error":{"message":"Unsupported MIME type: audio/ogg","status":"INVALID_ARGUMENT"}})", true},
        {400, R"({"error":{"message":"Invalid file format. Supported formats: ['flac', 'm4a', 'mp3', 'wav']"}})", true},
        {400, "Request contains an invalid argument: the Audio could not be decoded", true},
        {400, "codec not supported", true},
        {400, R"({"error":{"message":"Invalid JSON payload received. Unknown name \"x\""}})", false},
        {400, R"({"error":{"message":"API key not valid.","reason":"API_KEY_INVALID"}})", false},
        {415, "Unsupported audio format", false},
        {500, "audio pipeline crashed", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_format_rejection(c.status, c.message), c.rejection) << c.message;
}

TEST_F(AudioFormsTest, GeminiFallsBackFromOpusToFlacToWavOnTheSameModelAndRemembersWav) {
    // Replies are consumed in the order pushed, so these three walk one clip through Opus, FLAC
    // and WAV.
    gemini.push(MockReply::json(400, R"({"error":{"code":400,"message":"Unsupported MIME type: audio/ogg"}})"));
    gemini.push(MockReply::json(400, R"({"error":{"code":400,"message":"Invalid audio format"}})"));
    gemini.push(MockReply::json(200, gemini_text_reply("Took the WAV.")));
    const Clip first = full_clip();
    auto result = gemini_run(first);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->first, "Took the WAV.");
    EXPECT_EQ(gemini_sent(), (std::vector<SentAudio>{{"audio/ogg", kOpus}, {"audio/flac", kFlac}, {"audio/wav", clip()}}));
    // A format rejection changes the form but not the model: all three attempts share one target.
    for (const auto& r : gemini.requests()) EXPECT_EQ(r.target, "/v1beta/models/gemini-2.5-flash:generateContent");
    // FLAC is encoded once, when Opus is refused; the WAV attempt reuses the clip's own bytes.
    EXPECT_EQ(flac_encodings, 1);
    EXPECT_EQ(gemini_log.lines_at(spdlog::level::warn),
              (std::vector<std::string>{"Gemini refused the clip as Ogg Opus, sending it again as FLAC",
                                        "Gemini refused the clip as FLAC, sending it again as WAV"}));
    EXPECT_EQ(ClipForms::remembered("Gemini"), AudioFormat::Wav);
    EXPECT_EQ(ClipForms::remembered("OpenAI"), std::nullopt);

    // The next clip goes straight out as WAV; the INFO line is not repeated.
    gemini.push(MockReply::json(200, gemini_text_reply("Again.")));
    const Clip second = full_clip();
    ASSERT_TRUE(gemini_run(second).has_value());
    // One request more, not three: once WAV is remembered, no Opus or FLAC attempt comes before
    // it.
    ASSERT_EQ(gemini.requests().size(), 4u);
    EXPECT_EQ(gemini_sent().back(), (SentAudio{"audio/wav", clip()}));
    EXPECT_EQ(flac_encodings, 1);
    EXPECT_EQ(engine_log.lines_at(spdlog::level::info),
              std::vector<std::string>{"Gemini accepts audio as WAV: later clips are sent so"});
}

TEST_F(AudioFormsTest, GeminiTakingOpusOrFlacIsRememberedAndOtherErrorsKeepTheForm) {
    // Opus accepted at once.
    gemini.push(MockReply::json(200, gemini_text_reply("ok")));
    const Clip c = full_clip();
    ASSERT_TRUE(gemini_run(c).has_value());
    EXPECT_EQ(gemini_sent(), (std::vector<SentAudio>{{"audio/ogg", kOpus}}));
    // A first-try success is remembered too, so later clips keep starting at Opus.
    EXPECT_EQ(ClipForms::remembered("Gemini"), AudioFormat::OggOpus);
    EXPECT_EQ(flac_encodings, 0);  // FLAC is only made when needed

    // A 400 about something else is no format rejection: the next model gets the same Opus body.
    gemini.push(MockReply::json(400, R"({"error":{"message":"Invalid JSON payload received."}})"));
    gemini.push(MockReply::json(200, gemini_text_reply("ok")));
    ASSERT_TRUE(gemini_run(c).has_value());
    const auto requests = gemini.requests();
    ASSERT_EQ(requests.size(), 3u);
    // requests[1] drew the JSON-payload 400 and requests[2] went to the next model, both carrying
    // the unchanged Opus body.
    EXPECT_EQ(gemini_audio(requests[1]), (SentAudio{"audio/ogg", kOpus}));
    EXPECT_EQ(gemini_audio(requests[2]), (SentAudio{"audio/ogg", kOpus}));
    EXPECT_EQ(requests[2].target, "/v1beta/models/gemini-2.0-flash:generateContent");

    // Opus refused, FLAC taken: later clips start at FLAC.
    ClipForms::forget_all();
    gemini.push(MockReply::json(400, R"({"error":{"message":"Unsupported MIME type: audio/ogg"}})"));
    gemini.push(MockReply::json(200, gemini_text_reply("ok")));
    gemini.push(MockReply::json(200, gemini_text_reply("ok")));
    ASSERT_TRUE(gemini_run(c).has_value());
    ASSERT_TRUE(gemini_run(full_clip()).has_value());
    const auto sent = gemini_sent();
    // Three from the earlier parts, then Opus and FLAC for the first clip and FLAC alone for the
    // second.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(std::vector<SentAudio>(sent.begin() + 3, sent.end()),
              (std::vector<SentAudio>{{"audio/ogg", kOpus}, {"audio/flac", kFlac}, {"audio/flac", kFlac}}));
    EXPECT_EQ(ClipForms::remembered("Gemini"), AudioFormat::Flac);
}

TEST_F(AudioFormsTest, OpenAIUploadsAudioOggThenFlacThenWavAndRemembersPerEngine) {
    const std::string refused = R"({"error":{"message":"Invalid file format. Supported formats: ['flac', 'wav']",)"
                                R"("type":"invalid_request_error"}})";
    openai.push(MockReply::json(200, R"({"text":"first"})"));
    ASSERT_TRUE(openai_run(full_clip()).has_value());
    // The multipart file name follows the form: audio.ogg here, then audio.flac and audio.wav
    // below.
    EXPECT_EQ(openai_sent(), (std::vector<SentAudio>{{"audio.ogg (audio/ogg)", kOpus}}));

    ClipForms::forget_all();
    openai.push(MockReply::json(400, refused));
    openai.push(MockReply::json(400, refused));
    openai.push(MockReply::json(200, R"({"text":"  second "})"));
    auto result = openai_run(full_clip());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The transcript is trimmed: "  second " comes back as "second".
    EXPECT_EQ(result->first, "second");
    const auto sent = openai_sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(std::vector<SentAudio>(sent.begin() + 1, sent.end()),
              (std::vector<SentAudio>{{"audio.ogg (audio/ogg)", kOpus},
                                      {"audio.flac (audio/flac)", kFlac},
                                      {"audio.wav (audio/wav)", clip()}}));
    EXPECT_EQ(ClipForms::remembered("OpenAI"), AudioFormat::Wav);
    EXPECT_EQ(ClipForms::remembered("Gemini"), std::nullopt);  // each engine for itself

    // WAV refused too: the engine's error comes back, after exactly one request more.
    openai.push(MockReply::json(400, refused));
    result = openai_run(full_clip());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "OpenAI Whisper API error: " + refused);
    // Four earlier requests plus one: no Opus or FLAC retry comes before the refused WAV.
    EXPECT_EQ(openai.requests().size(), 5u);
}

TEST_F(AudioFormsTest, AClipWithoutItsOpusCopyDoesNotRuleOpusOut) {
    Clip wav_and_flac = full_clip();
    // Without an Opus copy the first form tried is FLAC; since Opus was never refused, nothing is
    // remembered, and later clips that carry Opus still try it first.
    wav_and_flac.ogg_opus.reset();
    openai.push(MockReply::json(200, R"({"text":"x"})"));
    ASSERT_TRUE(openai_run(wav_and_flac).has_value());
    EXPECT_EQ(openai_sent(), (std::vector<SentAudio>{{"audio.flac (audio/flac)", kFlac}}));
    EXPECT_EQ(ClipForms::remembered("OpenAI"), std::nullopt);

    // A FLAC encoder that fails: the clip goes out as WAV.
    Clip failing = full_clip();
    // An encoder failure is not an error for the clip: FLAC is skipped and the WAV goes out.
    failing.to_flac = [](const Audio&) -> runtime::Result<Audio> { return runtime::fail("no encoder"); };
    failing.ogg_opus.reset();
    openai.push(MockReply::json(200, R"({"text":"x"})"));
    ASSERT_TRUE(openai_run(failing).has_value());
    EXPECT_EQ(openai_sent().back(), (SentAudio{"audio.wav (audio/wav)", clip()}));
}

// Offline mode hands the transcriber the clip's WAV bytes unchanged and never asks for FLAC.
TEST_F(AudioFormsTest, TheOfflineEngineStillGetsTheWavImage) {
    config::AppConfig config;
    config.mode = "offline";
    std::vector<std::uint8_t> seen;
    const Dispatcher dispatcher(config, [&seen](std::vector<std::uint8_t> audio, std::string, std::string, std::string,
                                                std::vector<std::string>) -> runtime::Task<runtime::Result<Transcript>> {
        seen = std::move(audio);
        co_return Transcript{"offline", 1};
    });
    const Clip c = full_clip();
    ASSERT_TRUE(testing::run_task(dispatcher.process(c)).has_value());
    EXPECT_EQ(seen, clip());
    EXPECT_EQ(flac_encodings, 0);
}

}  // namespace
}  // namespace tarnwick::engine::test
