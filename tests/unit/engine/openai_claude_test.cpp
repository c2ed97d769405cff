#include "engine/claude.h"
#include "engine/openai.h"

#include "cloud_fixture.h"

namespace tarnwick::engine::test {
namespace {

using Action = MockReply::Action;

std::string whisper_reply(const nlohmann::json& text) { return nlohmann::json{{"text", text}}.dump(); }
std::string chat_reply(const nlohmann::json& content) {
    return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class OpenAITest : public CloudTest {
protected:
    runtime::Result<Transcript> run(const std::string& prompt, const std::vector<std::uint8_t>& audio = clip()) {
        const OpenAIEngine engine("  " + openai_key + "\t", prompt);
        return testing::run_task(engine.transcribe_and_format_audio(audio));
    }
};

TEST_F(OpenAITest, TranscribesThenCleansUpWithTheExactRequests) {
    openai.push(MockReply::json(200, whisper_reply("  raw words  ")));
    openai.push(MockReply::json(200, chat_reply("\n Clean words. ")));
    const auto audio = clip(500);
    auto result = run("Fix \"it\"", audio);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->first, "Clean words.");
    EXPECT_EQ(openai_log.lines_at(spdlog::level::info),
              std::vector<std::string>{"OpenAI transcription completed in " + std::to_string(result->second) + "ms"});

    const auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/v1/audio/transcriptions");
    EXPECT_EQ(upload.header("Authorization"), "Bearer " + openai_key);
    const std::string type = upload.header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
    const std::string boundary = "--" + type.substr(type.find('=') + 1);
    const std::string expected_body =
        boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n" + boundary +
        "\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0.2\r\n" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
        std::string(audio.begin(), audio.end()) + "\r\n" + boundary + "--\r\n";
    EXPECT_EQ(upload.body, expected_body);

    const auto& chat = requests[1];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.target, "/v1/chat/completions");
    EXPECT_EQ(chat.header("Authorization"), "Bearer " + openai_key);
    EXPECT_EQ(chat.header("Content-Type"), "application/json");
    EXPECT_EQ(chat.body,
              R"({"messages":[{"content":"Fix \"it\"\n\nStrict Rules:\n- Output ONLY the final cleaned text without )"
              R"(quotes or conversational prefix.","role":"system"},{"content":"raw words","role":"user"}],)"
              R"("model":"gpt-4o-mini","temperature":0.2})");
}

TEST_F(OpenAITest, TranscriptionFailures) {
    struct Case {
        std::string name;
        MockReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"white space only", MockReply::json(200, whisper_reply(" \n\t ")), "No speech detected in audio"},
        {"no text member", MockReply::json(200, "{}"), "No speech detected in audio"},
        {"text not a string", MockReply::json(200, whisper_reply(42)), "No speech detected in audio"},
        {"error status", MockReply::json(401, R"({"error":"bad key"})"), R"(OpenAI Whisper API error: {"error":"bad key"})"},
        {"not JSON", MockReply::json(200, "not json"), "Failed to parse OpenAI Whisper response"},
        {"body cut short", MockReply::of(Action::TruncateBody, whisper_reply("words")),
         "Failed to parse OpenAI Whisper response"},
        {"closed without reply", MockReply::of(Action::Close), "Failed to connect to OpenAI Whisper API"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockHttpServer server;
        ::setenv("TARNWICK_OPENAI_BASE_URL", server.base_url().c_str(), 1);
        server.push(c.reply);
        auto result = run("prompt");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(server.requests().size(), 1u);  // never a chat request
        expect_no_key(result.error().debug());
    }
}

TEST_F(OpenAITest, CleanUpFailuresDeliverTheRawTranscriptWithAWarning) {
    struct Case {
        std::string name;
        std::string prompt;
        std::optional<MockReply> chat;  // absent: no chat request expected
        std::string warning;            // empty: no warning expected
    };
    const std::vector<Case> cases = {
        {"blank prompt skips the clean-up", "   ", std::nullopt, ""},
        {"429", "p", MockReply::json(429, R"({"error":"rate"})"),
         R"(OpenAI post-formatting failed (OpenAI Chat error: {"error":"rate"}), using raw Whisper transcript)"},
        {"null content", "p", MockReply::json(200, chat_reply(nullptr)),
         "OpenAI post-formatting failed (Invalid OpenAI response structure), using raw Whisper transcript"},
        {"no choices", "p", MockReply::json(200, R"({"choices":[]})"),
         "OpenAI post-formatting failed (Invalid OpenAI response structure), using raw Whisper transcript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockHttpServer server;
        ::setenv("TARNWICK_OPENAI_BASE_URL", server.base_url().c_str(), 1);
        testing::LogCapture log("tarnwick_engine::engine::openai");
        server.push(MockReply::json(200, whisper_reply(" raw transcript ")));
        if (c.chat) server.push(*c.chat);
        auto result = run(c.prompt);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->first, "raw transcript");
        EXPECT_EQ(server.requests().size(), c.chat ? 2u : 1u);
        const auto warnings = log.lines_at(spdlog::level::warn);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        }
    }

    // An empty clean-up result is accepted as it is.
    point_at_fixture_servers();
    openai.push(MockReply::json(200, whisper_reply("raw")));
    openai.push(MockReply::json(200, chat_reply("   ")));
    auto empty = run("p");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->first, "");
}

TEST_F(OpenAITest, BlankKeyMakesNoRequest) {
    const OpenAIEngine engine(" \t", "p");
    auto result = testing::run_task(engine.transcribe_and_format_audio(clip()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "OpenAI API key is empty. Please set it in Tarnwick Settings.");
    EXPECT_TRUE(openai.requests().empty());
}

class ClaudeTest : public CloudTest {
protected:
    runtime::Result<std::string> run(const std::string& key, const std::string& prompt, const std::string& text) {
        const ClaudeFormatter formatter(key, prompt);
        return testing::run_task(formatter.format_text(text));
    }
};

TEST_F(ClaudeTest, SendsTheExactRequestEvenWithAnEmptySystemPrompt) {
    claude.push(MockReply::json(200, R"({"content":[{"type":"text","text":"  Tidy.\n"}]})"));
    auto result = run(" " + claude_key + " ", "", "um hello \"there\"");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, "Tidy.");
    const auto requests = claude.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), claude_key);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization").has_value());
    EXPECT_EQ(r.body,
              R"({"max_tokens":2048,"messages":[{"content":"Clean up and format this voice transcription:\n\n)"
              R"(Strict Rules:\n- Output ONLY the final text without quotes, conversational prefixes, or )"
              R"(explanations.\n\nTranscription:\num hello \"there\"","role":"user"}],)"
              R"("model":"claude-3-5-haiku-20241022","system":""})");
}

TEST_F(ClaudeTest, Failures) {
    struct Case {
        std::string name;
        std::string key;
        std::optional<MockReply> reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"blank key", "   ", std::nullopt, "Claude API key is empty. Please set it in Tarnwick Settings."},
        {"no text in the first element", claude_key, MockReply::json(200, R"({"content":[{"type":"text"}]})"),
         "Invalid Claude response structure"},
        {"empty content", claude_key, MockReply::json(200, R"({"content":[]})"), "Invalid Claude response structure"},
        {"error status", claude_key, MockReply::json(529, R"({"type":"overloaded_error"})"),
         R"(Claude API error: {"type":"overloaded_error"})"},
        {"error status echoing the key", claude_key, MockReply::json(400, "bad key " + claude_key),
         "Claude API error: bad key [redacted]"},
        {"closed without reply", claude_key, MockReply::of(Action::Close), "Failed to connect to Claude API"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockHttpServer server;
        ::setenv("TARNWICK_ANTHROPIC_BASE_URL", server.base_url().c_str(), 1);
        if (c.reply) server.push(*c.reply);
        auto result = run(c.key, "prompt", "text");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(server.requests().size(), c.reply ? 1u : 0u);
        expect_no_key(result.error().debug());
    }
    // Not JSON at all: the parser's own error, unchanged.
    point_at_fixture_servers();
    claude.push(MockReply::json(200, "{"));
    auto parse = run(claude_key, "p", "t");
    ASSERT_FALSE(parse.has_value());
    EXPECT_NE(parse.error().message().find("parse error"), std::string::npos) << parse.error().message();
}

}  // namespace
}  // namespace tarnwick::engine::test
