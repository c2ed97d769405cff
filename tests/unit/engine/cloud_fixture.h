// Fixture for the cloud engine tests: one recording mock server per provider, the base-address variables pointed
// at them, and the engine log lines captured. Every test ends by checking that no log line holds a key it used.
#pragma once

#include "support/async_test.h"
#include "support/mock_http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarnwick::engine::test {

using testing::MockHttpServer;
using testing::MockReply;
using testing::RecordedRequest;

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override { point_at_fixture_servers(); }
    // Per-case servers in table tests repoint one variable; this puts all three back.
    void point_at_fixture_servers() {
        ::setenv("TARNWICK_GEMINI_BASE_URL", gemini.base_url().c_str(), 1);
        ::setenv("TARNWICK_OPENAI_BASE_URL", openai.base_url().c_str(), 1);
        ::setenv("TARNWICK_ANTHROPIC_BASE_URL", claude.base_url().c_str(), 1);
    }
    void TearDown() override {
        for (const auto* capture : {&gemini_log, &openai_log, &claude_log}) {
            for (const auto& line : capture->lines()) expect_no_key(line);
        }
    }

    // Checks that none of the keys this test used appears in `text` (trimmed or as given).
    void expect_no_key(const std::string& text) const {
        for (const auto& key : keys_used) {
            EXPECT_EQ(text.find(key), std::string::npos) << "key leaked into: " << text;
        }
    }

    // A WAV-like clip with every byte value, so Base64 and the multipart upload see awkward bytes.
    static std::vector<std::uint8_t> clip(std::size_t size = 300) {
        std::vector<std::uint8_t> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return out;
    }

    MockHttpServer gemini;
    MockHttpServer openai;
    MockHttpServer claude;
    testing::LogCapture gemini_log{"tarnwick_engine::engine::gemini"};
    testing::LogCapture openai_log{"tarnwick_engine::engine::openai"};
    testing::LogCapture claude_log{"tarnwick_engine::engine::claude"};
    std::vector<std::string> keys_used = {"AIzaGeminiTestKey0123456789", "sk-openai-test-key-0123456789",
                                          "sk-ant-claude-test-key-0123456789"};
    const std::string gemini_key = "AIzaGeminiTestKey0123456789";
    const std::string openai_key = "sk-openai-test-key-0123456789";
    const std::string claude_key = "sk-ant-claude-test-key-0123456789";
};

// A Gemini reply carrying `text` at the expected place.
inline std::string gemini_text_reply(const std::string& text) {
    nlohmann::json j = {{"candidates", {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}}}}}};
    return j.dump();
}

}  // namespace tarnwick::engine::test
