/*
 * Tests Dispatcher, which picks an engine from the configured mode and runs a clip through it.
 * gemini, openai and offline are single stages whose result is passed through; claude is two
 * stages, a verbatim transcription by Gemini, or offline when the Gemini key is blank, followed by
 * formatting with Claude. The offline transcriber is injected as a coroutine callback that records
 * each call in offline_calls instead of transcribing. Further tests cover an abort that lands
 * between the two claude stages and the reuse of each module's pooled HTTP client across clips.
 */
#include "engine/dispatcher.h"

#include "engine/claude.h"
#include "engine/gemini.h"
#include "engine/openai.h"

#include "cloud_fixture.h"

namespace tarnwick::engine::test {
namespace {

// Build reply bodies in the shape each engine reads its text from: a top-level text field for
// Whisper, a list of typed content blocks for Claude.
std::string whisper_reply(const std::string& text) { return nlohmann::json{{"text", text}}.dump(); }
std::string claude_reply(const std::string& text) {
    return nlohmann::json{{"content", {{{"type", "text"}, {"text", text}}}}}.dump();
}

// Records the offline calls instead of running a speech worker.
struct OfflineCall {
    std::vector<std::uint8_t> audio;
    std::string system_prompt, model, language;
    std::vector<std::string> vocabulary;
};

class DispatcherTest : public CloudTest {
protected:
    // All three keys are filled so the mode alone decides the path; the prompt, models and
    // language are distinctive so tests can find them in what each stage received.
    config::AppConfig config(const std::string& mode) const {
        config::AppConfig c;
        c.mode = mode;
        c.gemini_api_key = gemini_key;
        c.openai_api_key = openai_key;
        c.claude_api_key = claude_key;
        c.system_prompt = "USER PROMPT";
        c.gemini_model = "gemini-2.0-flash";
        c.offline_model = "small";
        c.offline_language = "ar";
        return c;
    }
    // The answer is copied into the callback, so every call returns the same result; it captures
    // this to append to offline_calls, so the fixture must outlive the task.
    OfflineTranscriber fake_offline(runtime::Result<Transcript> answer) {
        return [this, answer](std::vector<std::uint8_t> audio, std::string prompt, std::string model,
                              std::string language,
                              std::vector<std::string> vocabulary) -> runtime::Task<runtime::Result<Transcript>> {
            offline_calls.push_back({std::move(audio), std::move(prompt), std::move(model), std::move(language),
                                     std::move(vocabulary)});
            co_return answer;
        };
    }
    runtime::Result<Transcript> dispatch(const Dispatcher& dispatcher, const std::vector<std::uint8_t>& audio) {
        return testing::run_task(dispatcher.process(audio));
    }
    std::size_t total_requests() const {
        return gemini.requests().size() + openai.requests().size() + claude.requests().size();
    }
    std::vector<OfflineCall> offline_calls;
};

TEST_F(DispatcherTest, UnknownModesFailWithTheValueQuotedAsConfigured) {
    // Mode matching is exact, sensitive to case and whitespace, and the error quotes the value as
    // given, even when empty.
    for (const std::string mode : {"Gemini", "OPENAI", " gemini", "openai ", "", "whisper", "Offline"}) {
        Dispatcher dispatcher(config(mode), fake_offline(Transcript{"x", 1}));
        auto result = dispatch(dispatcher, clip());
        ASSERT_FALSE(result.has_value()) << mode;
        EXPECT_EQ(result.error().message(), "Unknown mode '" + mode + "'. Supported: gemini, offline, claude, openai");
    }
    EXPECT_EQ(total_requests(), 0u);
    EXPECT_TRUE(offline_calls.empty());
}

TEST_F(DispatcherTest, SingleEngineModesPassTheEngineResultThrough) {
    const auto audio = clip(64);
    gemini.push(MockReply::json(200, gemini_text_reply("from gemini")));
    Dispatcher g(config("gemini"), fake_offline(Transcript{"x", 1}));
    auto from_gemini = dispatch(g, audio);
    ASSERT_TRUE(from_gemini.has_value());
    EXPECT_EQ(from_gemini->first, "from gemini");
    ASSERT_EQ(gemini.requests().size(), 1u);
    EXPECT_EQ(gemini.requests()[0].target, "/v1beta/models/gemini-2.0-flash:generateContent");
    // The user's prompt is sent followed by the output rules; the newlines appear as \n because
    // the body is JSON text.
    EXPECT_NE(gemini.requests()[0].body.find("USER PROMPT\\n\\nStrict Output Rules"), std::string::npos);

    openai.push(MockReply::json(200, whisper_reply("raw")));
    // The 500 queued second does not turn the result into an error: the result is the Whisper text
    // "raw".
    openai.push(MockReply::json(500, "down"));
    Dispatcher o(config("openai"), fake_offline(Transcript{"x", 1}));
    auto from_openai = dispatch(o, audio);
    ASSERT_TRUE(from_openai.has_value());
    EXPECT_EQ(from_openai->first, "raw");

    Dispatcher off(config("offline"), fake_offline(Transcript{"offline text", 321}));
    auto from_offline = dispatch(off, audio);
    ASSERT_TRUE(from_offline.has_value());
    EXPECT_EQ(*from_offline, (Transcript{"offline text", 321}));
    ASSERT_EQ(offline_calls.size(), 1u);
    EXPECT_EQ(offline_calls[0].audio, audio);
    // Offline mode passes the user's prompt unchanged, without the output rules the Gemini body
    // carries.
    EXPECT_EQ(offline_calls[0].system_prompt, "USER PROMPT");
    EXPECT_EQ(offline_calls[0].model, "small");
    EXPECT_EQ(offline_calls[0].language, "ar");

    Dispatcher failing(config("offline"), fake_offline(runtime::fail("worker gone")));
    auto error = dispatch(failing, audio);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().message(), "worker gone");
    EXPECT_EQ(claude.requests().size(), 0u);
}

TEST_F(DispatcherTest, ClaudePipelineTranscribesVerbatimWithGeminiThenFormats) {
    auto first = MockReply::json(200, gemini_text_reply(" raw speech "));
    // Each stage takes at least 30 ms, so a reported duration of 60 or more shows the figure
    // covers both stages.
    first.delay = std::chrono::milliseconds(30);
    gemini.push(first);
    auto second = MockReply::json(200, claude_reply("Formatted."));
    second.delay = std::chrono::milliseconds(30);
    claude.push(second);

    Dispatcher dispatcher(config("claude"), fake_offline(Transcript{"unused", 1}));
    auto result = dispatch(dispatcher, clip());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->first, "Formatted.");
    EXPECT_GE(result->second, 60u);  // both stages lie inside the measured span
    EXPECT_TRUE(offline_calls.empty());

    ASSERT_EQ(gemini.requests().size(), 1u);
    const std::string transcription = gemini.requests()[0].body;
    EXPECT_TRUE(transcription.starts_with(
        R"({"contents":[{"parts":[{"text":"Transcribe the audio speech verbatim into text without formatting:\n\nStrict Output Rules:)"))
        << transcription.substr(0, 200);
    // The transcription stage sends its own verbatim prompt; the user's prompt goes only to
    // Claude, as its system text.
    EXPECT_EQ(transcription.find("USER PROMPT"), std::string::npos);

    ASSERT_EQ(claude.requests().size(), 1u);
    const auto claude_body = nlohmann::json::parse(claude.requests()[0].body);
    EXPECT_EQ(claude_body["system"], "USER PROMPT");
    // Claude gets the transcript trimmed, " raw speech " becoming "raw speech", after a
    // Transcription: line.
    EXPECT_TRUE(claude_body["messages"][0]["content"].get<std::string>().ends_with("Transcription:\nraw speech"));
}

TEST_F(DispatcherTest, ClaudePipelineBranchesAndFailures) {
    // A Gemini key of only spaces: transcribed offline with an empty prompt.
    {
        auto c = config("claude");
        // A key of only spaces counts as no key, so the first stage runs offline and is given an
        // empty prompt.
        c.gemini_api_key = "   ";
        claude.push(MockReply::json(200, claude_reply("From offline.")));
        Dispatcher dispatcher(c, fake_offline(Transcript{"offline raw", 999999}));
        auto result = dispatch(dispatcher, clip(10));
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->first, "From offline.");
        EXPECT_LT(result->second, 999999u);  // the stage's own figure is discarded
        ASSERT_EQ(offline_calls.size(), 1u);
        EXPECT_EQ(offline_calls[0].system_prompt, "");
        EXPECT_EQ(offline_calls[0].model, "small");
        EXPECT_EQ(offline_calls[0].language, "ar");
        EXPECT_TRUE(gemini.requests().empty());
        EXPECT_TRUE(claude.requests()[0].body.ends_with(R"(Transcription:\noffline raw","role":"user"}],"model":"claude-3-5-haiku-20241022","system":"USER PROMPT"})"));
    }
    // An empty Claude key is found only after the transcription ran.
    {
        auto c = config("claude");
        // The Claude key is checked only when the formatting stage starts, so the Gemini request
        // has already been made.
        c.claude_api_key = "";
        gemini.push(MockReply::json(200, gemini_text_reply("words")));
        auto result = dispatch(Dispatcher(c, fake_offline(Transcript{"x", 1})), clip());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Claude API key is empty. Please set it in Tarnwick Settings.");
        EXPECT_EQ(gemini.requests().size(), 1u);
    }
    // A failing formatter never falls back to the raw transcript.
    {
        gemini.push(MockReply::json(200, gemini_text_reply("words")));
        claude.push(MockReply::json(500, "overloaded"));
        auto result = dispatch(Dispatcher(config("claude"), fake_offline(Transcript{"x", 1})), clip());
        ASSERT_FALSE(result.has_value());
        // Claude's failure is the result; the raw "words" transcript is not returned in its place.
        EXPECT_EQ(result.error().message(), "Claude API error: overloaded");
    }
    // A failing transcription is the result; Claude is not asked.
    {
        const auto claude_before = claude.requests().size();
        gemini.push(MockReply::json(401, "{}"));
        auto result = dispatch(Dispatcher(config("claude"), fake_offline(Transcript{"x", 1})), clip());
        ASSERT_FALSE(result.has_value());
        // A 401 from Gemini is turned into the invalid-key message, and the pipeline stops before
        // the Claude stage.
        EXPECT_EQ(result.error().message(), "Invalid Gemini API key. Please check your key in Settings.");
        EXPECT_EQ(claude.requests().size(), claude_before);
    }
}

// Runs one dispatch as a spawned task, the way the dictation controller does, so that it can be aborted.
runtime::Task<void> dispatch_into(const Dispatcher* dispatcher, const std::vector<std::uint8_t>* audio,
                                  std::optional<runtime::Result<Transcript>>* delivered) {
    *delivered = co_await dispatcher->process(*audio);
}

// The controller aborts a task from its own handlers on the same runtime: when the transcription stage's answer has
// already woken the task, that abort lands only after the task has run on. The Claude stage must not start then.
TEST_F(DispatcherTest, AbortRequestedAsTheTranscriptionAnswersStopsBeforeTheClaudeStage) {
    // Runs with a key and with an empty one: an empty key would fail the Claude stage at its key
    // check, so delivered must stay empty in both runs, with the abort taking effect before that
    // check.
    for (const std::string& claude_api_key : {claude_key, std::string()}) {
        auto c = config("claude");
        c.gemini_api_key = "";
        c.claude_api_key = claude_api_key;
        runtime::TaskHandle handle;
        OfflineTranscriber offline = [&](std::vector<std::uint8_t>, std::string, std::string, std::string,
                                         std::vector<std::string>) -> runtime::Task<runtime::Result<Transcript>> {
            // The abort is posted before the stage's own wake-up, so the abort handler runs while
            // the task is suspended here; the stage still completes, as offline_calls shows, and
            // the dispatcher must notice the abort before starting the Claude stage.
            auto executor = co_await asio::this_coro::executor;
            asio::post(executor, [&handle] { handle.abort(); });  // the controller's Escape
            co_await asio::post(executor, asio::use_awaitable);   // the stage's answer, queued before the abort lands
            offline_calls.push_back({});
            co_return Transcript{"raw words", 5};
        };
        const Dispatcher dispatcher(c, offline);
        const auto audio = clip();
        std::optional<runtime::Result<Transcript>> delivered;
        auto& context = testing::test_context();
        // Restarted because a context whose run() has returned is stopped and would not run the
        // new task.
        context.restart();
        handle = runtime::spawn(context.get_executor(), dispatch_into(&dispatcher, &audio, &delivered), "dispatch");
        context.run();

        EXPECT_TRUE(handle.finished());
        EXPECT_EQ(offline_calls.size(), 1u);
        EXPECT_FALSE(delivered.has_value()) << "the pipeline went on to its Claude stage";
        EXPECT_TRUE(claude.requests().empty());
        offline_calls.clear();
    }
}

TEST_F(DispatcherTest, ClipsReuseEachModulesClientAndPooledConnection) {
    // Each module returns the same client on repeated calls rather than building one per clip.
    EXPECT_EQ(gemini::get_http_client(), gemini::get_http_client());
    EXPECT_EQ(openai::get_http_client(), openai::get_http_client());
    EXPECT_EQ(claude::get_http_client(), claude::get_http_client());
    EXPECT_EQ(gemini::get_http_client()->settings().request_timeout, std::chrono::seconds(20));
    EXPECT_EQ(openai::get_http_client()->settings().request_timeout, std::chrono::seconds(30));
    EXPECT_EQ(claude::get_http_client()->settings().request_timeout, std::chrono::seconds(25));
    // All three clients share the pool idle timeout, TCP keepalive and pooling, differing only in
    // request timeout.
    for (const auto& client : {gemini::get_http_client(), openai::get_http_client(), claude::get_http_client()}) {
        EXPECT_EQ(client->settings().pool_idle_timeout, std::chrono::seconds(90));
        EXPECT_EQ(client->settings().tcp_keepalive, std::chrono::seconds(60));
        EXPECT_TRUE(client->pooled());
    }

    // Defaults answer every request, so the six dispatches below need no per-request replies.
    gemini.set_default(MockReply::json(200, gemini_text_reply("g")));
    openai.set_default(MockReply::json(200, whisper_reply("o")));
    claude.set_default(MockReply::json(200, claude_reply("c")));
    auto openai_config = config("openai");
    openai_config.system_prompt = "";
    for (int clip_number = 0; clip_number < 2; ++clip_number) {
        ASSERT_TRUE(dispatch(Dispatcher(config("gemini")), clip()).has_value());
        ASSERT_TRUE(dispatch(Dispatcher(openai_config), clip()).has_value());
        ASSERT_TRUE(dispatch(Dispatcher(config("claude")), clip()).has_value());
    }
    // Four Gemini requests are the two gemini clips plus the two claude-mode transcriptions, and
    // each server saw only one connection across all six dispatches.
    EXPECT_EQ(gemini.requests().size(), 4u);
    EXPECT_EQ(gemini.connections(), 1);
    EXPECT_EQ(openai.connections(), 1);
    EXPECT_EQ(claude.connections(), 1);
}

}  // namespace
}  // namespace tarnwick::engine::test
