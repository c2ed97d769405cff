#include "engine/gemini.h"

#include "cloud_fixture.h"

namespace tarnwick::engine::test {
namespace {

using Action = MockReply::Action;

const std::string kRules =
    "\n\nStrict Output Rules:\n- Output ONLY the final transcribed and formatted text.\n- Do NOT wrap in quotes, do "
    "NOT add conversational prefixes like 'Here is your text:', and do NOT include markdown backticks unless the "
    "user explicitly dictated code.";

class GeminiTest : public CloudTest {
protected:
    runtime::Result<Transcript> run(const GeminiAudioEngine& engine, const std::vector<std::uint8_t>& audio) {
        return testing::run_task(engine.transcribe_and_format_audio(audio));
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : gemini.requests()) out.push_back(r.target);
        return out;
    }
    static std::string target(const std::string& model) { return "/v1beta/models/" + model + ":generateContent"; }
};

TEST_F(GeminiTest, ModelRuleAndCandidateOrderAsRequested) {
    struct Case {
        std::optional<std::string> configured;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"gemini-2.0-flash", {"gemini-2.0-flash", "gemini-2.5-flash", "gemini-1.5-flash", "gemini-flash-latest"}},
        {"gemini-2.5-pro",
         {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-flash", "gemini-flash-latest"}},
        {"   ", {"gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-flash", "gemini-flash-latest"}},
        {std::nullopt, {"gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-flash", "gemini-flash-latest"}},
        // Kept untrimmed, so it equals none of the fallbacks.
        {" gemini-2.0-flash",
         {" gemini-2.0-flash", "gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-flash", "gemini-flash-latest"}},
    };
    for (const auto& c : cases) {
        const auto engine = GeminiAudioEngine::create(gemini_key, "p", c.configured);
        EXPECT_EQ(engine.candidate_models(), c.expected) << c.configured.value_or("<absent>");
    }

    // The requests really follow that order, one per candidate.
    gemini.set_default(MockReply::json(404, R"({"error":"not found"})"));
    auto result = run(GeminiAudioEngine::create(gemini_key, "p", "gemini-2.5-pro"), clip());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(targets(), (std::vector<std::string>{target("gemini-2.5-pro"), target("gemini-2.5-flash"),
                                                   target("gemini-2.0-flash"), target("gemini-1.5-flash"),
                                                   target("gemini-flash-latest")}));
    EXPECT_EQ(result.error().message(),
              R"(Gemini API error (gemini-flash-latest - 404 Not Found): {"error":"not found"})");
    EXPECT_EQ(gemini_log.lines_at(spdlog::level::warn).size(), 5u);
}

TEST_F(GeminiTest, SendsTheExactRequestWithTheKeyInAHeader) {
    gemini.push(MockReply::json(200, gemini_text_reply("Hello.")));
    const std::vector<std::uint8_t> audio = {'R', 'I', 'F', 'F', 0x00, 0xff, 0x10, 0x80};
    const auto engine = GeminiAudioEngine::create("  " + gemini_key + " ", "Say \"hi\"\n\tüñ", std::nullopt);
    auto result = run(engine, audio);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->first, "Hello.");

    const auto requests = gemini.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-goog-api-key"), gemini_key);
    EXPECT_EQ(r.target.find(gemini_key), std::string::npos);
    EXPECT_FALSE(r.header("Authorization").has_value());
    const std::string expected =
        R"({"contents":[{"parts":[{"text":"Say \"hi\"\n\tüñ\n\nStrict Output Rules:\n- Output ONLY the final )"
        R"(transcribed and formatted text.\n- Do NOT wrap in quotes, do NOT add conversational prefixes like 'Here )"
        R"(is your text:', and do NOT include markdown backticks unless the user explicitly dictated code."},)"
        R"({"inlineData":{"data":"UklGRgD/EIA=","mimeType":"audio/wav"}}]}],)"
        R"("generationConfig":{"maxOutputTokens":2048,"temperature":0.2}})";
    EXPECT_EQ(r.body, expected);
}

TEST_F(GeminiTest, BodyMatchesAGeneralJsonWriterForAnyClipLength) {
    const auto engine = GeminiAudioEngine::create(gemini_key, "", std::nullopt);
    for (std::size_t size : {0u, 1u, 2u, 3u, 44u, 100000u}) {
        const auto audio = clip(size);
        std::string b64 = base64(audio);
        nlohmann::json reference = {
            {"contents", {{{"parts", {{{"text", kRules}}, {{"inlineData", {{"mimeType", "audio/wav"}, {"data", b64}}}}}}}}},
            {"generationConfig", {{"temperature", 0.2}, {"maxOutputTokens", 2048}}}};
        EXPECT_EQ(engine.request_body(audio), reference.dump()) << size;
        EXPECT_EQ(b64.size() % 4, 0u);
    }
    EXPECT_EQ(engine.prompt_text(), kRules);  // an empty prompt starts with the two line breaks
}

TEST_F(GeminiTest, FallsBackAfter404WithOneWarningAndLatencyCoveringBothAttempts) {
    auto slow_404 = MockReply::json(404, R"({"error":{"code":404}})");
    slow_404.delay = std::chrono::milliseconds(40);
    gemini.push(slow_404);
    auto ok = MockReply::json(200, gemini_text_reply("  Fixed text.\n"));
    ok.delay = std::chrono::milliseconds(40);
    gemini.push(ok);

    auto result = run(GeminiAudioEngine::create(gemini_key, "prompt", std::nullopt), clip());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->first, "Fixed text.");
    EXPECT_GE(result->second, 80u);  // both mock delays lie inside the measured span

    EXPECT_EQ(gemini_log.lines_at(spdlog::level::warn),
              std::vector<std::string>{
                  "Model 'gemini-2.5-flash' failed with 404 Not Found, trying next candidate..."});
    EXPECT_EQ(gemini_log.lines_at(spdlog::level::info),
              std::vector<std::string>{"Gemini transcription succeeded with model 'gemini-2.0-flash' in " +
                                       std::to_string(result->second) + "ms"});
    EXPECT_EQ(targets(), (std::vector<std::string>{target("gemini-2.5-flash"), target("gemini-2.0-flash")}));
}

TEST_F(GeminiTest, ReplyClassesGiveThePartsResults) {
    const std::string invalid = "Invalid Gemini API key. Please check your key in Settings.";
    struct Case {
        std::string name;
        std::vector<MockReply> replies;  // then the default: 503 "busy"
        std::string expected;           // text on success, else the error message
        bool success;
        std::size_t requests;
    };
    const std::string bad_utf8 = "bad \xff\xfe body";
    const std::vector<Case> cases = {
        {"401 stops at once", {MockReply::json(401, "{}")}, invalid, false, 1},
        {"403 stops at once", {MockReply::json(403, "{}")}, invalid, false, 1},
        {"500 naming API_KEY_INVALID", {MockReply::json(500, R"({"reason":"API_KEY_INVALID"})")}, invalid, false, 1},
        {"400 naming API_KEY_INVALID", {MockReply::json(400, R"({"reason":"API_KEY_INVALID"})")}, invalid, false, 1},
        {"500 without it moves on silently",
         {MockReply::json(500, "oops"), MockReply::json(200, gemini_text_reply("ok"))}, "ok", true, 2},
        {"429 moves on", {MockReply::json(429, "slow down"), MockReply::json(200, gemini_text_reply("ok"))}, "ok",
         true, 2},
        {"200 without content moves on",
         {MockReply::json(200, R"({"candidates":[{"finishReason":"SAFETY"}]})"),
          MockReply::json(200, gemini_text_reply("after block"))},
         "after block", true, 2},
        {"200 of the wrong shape moves on",
         {MockReply::json(200, R"({"candidates":{"content":1}})"), MockReply::json(200, R"([1,2])"),
          MockReply::json(200, R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})"),
          MockReply::json(200, gemini_text_reply("fourth"))},
         "fourth", true, 4},
        {"200 that is not JSON stops", {MockReply::json(200, "<html>")}, "Failed to parse Gemini response JSON",
         false, 1},
        {"200 with invalid UTF-8 stops",
         {MockReply::json(200, "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xff\"}]}}]}")},
         "Failed to parse Gemini response JSON", false, 1},
        {"200 cut short stops", {MockReply::of(Action::TruncateBody, gemini_text_reply("whole"))},
         "Failed to parse Gemini response JSON", false, 1},
        {"every model busy: the last error text",
         {MockReply::json(503, "busy 1"), MockReply::json(503, "busy 2"), MockReply::json(503, "busy 3"),
          MockReply::json(503, "busy 4")},
         "Gemini API error (gemini-flash-latest - 503 Service Unavailable): busy 4", false, 4},
        {"invalid UTF-8 in an error body is replaced",
         {MockReply::json(503, "x"), MockReply::json(503, "x"), MockReply::json(503, "x"),
          MockReply::json(418, bad_utf8)},
         "Gemini API error (gemini-flash-latest - 418 I'm a teapot): bad \xEF\xBF\xBD\xEF\xBF\xBD body", false, 4},
        {"every model without text: an empty message",
         {MockReply::json(200, "{}"), MockReply::json(200, "{}"), MockReply::json(200, "{}"),
          MockReply::json(200, "{}")},
         "", false, 4},
        {"a redirect is followed", {MockReply::redirect(307, "/elsewhere"), MockReply::json(200, gemini_text_reply("moved"))},
         "moved", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockHttpServer server;
        ::setenv("TARNWICK_GEMINI_BASE_URL", server.base_url().c_str(), 1);
        for (const auto& r : c.replies) server.push(r);
        server.set_default(MockReply::json(503, "busy"));
        auto result = run(GeminiAudioEngine::create(gemini_key, "p", "gemini-2.0-flash"), clip());
        ASSERT_EQ(result.has_value(), c.success) << (result ? result->first : result.error().message());
        EXPECT_EQ(result ? result->first : result.error().message(), c.expected);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
    point_at_fixture_servers();
}

TEST_F(GeminiTest, LargeRepliesAndUnreachableServers) {
    const std::string big(20u << 20, 'w');  // a 20 MB transcript
    gemini.push(MockReply::json(200, gemini_text_reply(" " + big + " ")));
    auto result = run(GeminiAudioEngine::create(gemini_key, "p", std::nullopt), clip());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first.size(), big.size());

    std::string refused;
    {
        MockHttpServer gone;
        refused = gone.base_url();
    }
    ::setenv("TARNWICK_GEMINI_BASE_URL", refused.c_str(), 1);
    auto offline = run(GeminiAudioEngine::create(gemini_key, "p", std::nullopt), clip());
    ASSERT_FALSE(offline.has_value());
    EXPECT_TRUE(offline.error().message().starts_with("Network error connecting to Gemini (")) << offline.error().message();
    expect_no_key(offline.error().message());
}

TEST_F(GeminiTest, BlankKeysMakeNoRequestAndEchoedKeysAreRedacted) {
    for (const std::string key : {"", "   ", "\t\n"}) {
        auto result = run(GeminiAudioEngine::create(key, "p", std::nullopt), clip());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Gemini API key is empty. Please set it in Tarnwick Settings.");
    }
    EXPECT_TRUE(gemini.requests().empty());

    gemini.set_default(MockReply::json(404, "unknown key " + gemini_key + " for this project"));
    auto result = run(GeminiAudioEngine::create(gemini_key, "p", std::nullopt), clip());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "Gemini API error (gemini-flash-latest - 404 Not Found): unknown key [redacted] for this project");
}

// A coroutine's arguments live in its frame, unlike a capturing lambda's captures.
runtime::Task<void> transcribe_into(GeminiAudioEngine engine, std::vector<std::uint8_t> audio, bool* done) {
    auto result = co_await engine.transcribe_and_format_audio(audio);
    (void)result;
    *done = true;
}

TEST_F(GeminiTest, AnAbortDuringASlowReplyStopsAtOnce) {
    gemini.push(MockReply::of(Action::Hang));
    auto& context = testing::test_context();
    context.restart();
    bool done = false;
    auto handle = runtime::spawn(context.get_executor(),
                                 transcribe_into(GeminiAudioEngine::create(gemini_key, "p", std::nullopt), clip(), &done));
    std::thread aborter([&] {
        EXPECT_TRUE(gemini.wait_for_requests(1));
        handle.abort();
    });
    context.run();
    aborter.join();
    EXPECT_TRUE(handle.finished());
    EXPECT_FALSE(done);
    EXPECT_EQ(gemini.requests().size(), 1u);  // no further candidate was tried
}

}  // namespace
}  // namespace tarnwick::engine::test
