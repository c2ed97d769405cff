// The head-parsing rules, byte for byte: request line, the lenient content-length reading, where the body starts,
// and which senders are let in.
#include "server/http_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::server {
namespace {

TEST(RequestLine, SplitsTheFirstLineIntoMethodAndPath) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", std::pair{"GET", "/api/config"}},
        {"get /api/config HTTP/1.1\r\n\r\n", std::pair{"get", "/api/config"}},  // case is kept, routing decides
        {"POST    /a\t\tHTTP/1.1 extra words\r\n", std::pair{"POST", "/a"}},
        {"GET /only-two", std::pair{"GET", "/only-two"}},                       // no line end at all
        {"  GET /lead\r\n", std::pair{"GET", "/lead"}},
        {"GET /api/config?x=1 HTTP/1.1\r\n", std::pair{"GET", "/api/config?x=1"}},
        {"GET\xC2\xA0/nbsp HTTP/1.1\r\n", std::pair{"GET", "/nbsp"}},             // Unicode white space splits too
        {"GET\r\n/next-line HTTP/1.1\r\n", std::nullopt},                          // the path must be on line one
        {"GET\r\n\r\n", std::nullopt},
        {"", std::nullopt},
        {"\r\n\r\n", std::nullopt},
        {"   \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto line = parse_request_line(c.text);
        if (!c.expected) {
            EXPECT_FALSE(line.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(line.has_value()) << c.text;
        EXPECT_EQ(line->method, c.expected->first) << c.text;
        EXPECT_EQ(line->path, c.expected->second) << c.text;
    }
}

TEST(ContentLength, FollowsTheLenientRules) {
    struct Case {
        std::string text;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 10},
        {"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:7\r\n\r\n", 7},
        {"POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", 12},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 0},  // overflows 64 bits
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 18446744073709551615ull},
        {"POST / HTTP/1.1\r\nContent-Length: 5:9\r\n\r\n", 5},                    // up to the second colon
        {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 8\r\n\r\n", 8},  // the last one wins
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\ncontent-length: 4", 4},      // body lines count too
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: x\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", 0},                    // must begin the line
        {"POST / HTTP/1.1\r\n Content-Length: 9\r\n\r\n", 0},
        {"POST / HTTP/1.1\nContent-Length: 6\n\n", 6},                            // bare LF lines
        {"POST / HTTP/1.1\r\nContent-Length:\xE3\x80\x80" "42\r\n\r\n", 42},         // Unicode trim
    };
    for (const auto& c : cases) EXPECT_EQ(declared_content_length(c.text), c.expected) << c.text;
}

TEST(HeadEnd, FindsTheFirstBlankLineAndPlacesTheBody) {
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 14u);
    EXPECT_EQ(body_start("GET / HTTP/1.1\r\n\r\nbody"), 18u);
    // Without a terminator the body starts past the end (an empty body).
    EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\n\n").has_value());
    EXPECT_EQ(body_start("GET / HTTP/1.1\r\n"), 16u + 4u);
    EXPECT_FALSE(find_head_end("\r\n\r").has_value());
    EXPECT_EQ(find_head_end("\r\n\r\n"), 0u);
    // The search starts at the offset: a terminator beginning there is found, one before it is not.
    EXPECT_EQ(find_head_end("GET /\r\n\r\n", 5), 5u);
    EXPECT_FALSE(find_head_end("GET /\r\n\r\n", 6).has_value());
    EXPECT_FALSE(find_head_end("GET /\r\n\r\n", 20).has_value());
}

TEST(Headers, ValuesComeFromTheHeadOnly) {
    const std::string text =
        "GET / HTTP/1.1\r\nHOST:  localhost:19842 \r\nX: y\r\nhost: other\r\nbroken line\r\n\r\nHost: body:1\r\n";
    EXPECT_EQ(header_values(text, "host"), (std::vector<std::string>{"localhost:19842", "other"}));
    EXPECT_TRUE(header_values(text, "origin").empty());
    // The request line is not a header even when it holds a colon.
    EXPECT_TRUE(header_values("Host: a b\r\n\r\n", "host").empty());
}

TEST(Sender, OnlyThisMachinesPagesAndToolsAreServed) {
    struct Case {
        std::string headers;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},  // curl without Host (HTTP/1.0 tools), scripts
        {"Host: 127.0.0.1:19842\r\n", true},
        {"Host: localhost:19842\r\n", true},
        {"Host: LOCALHOST:19842\r\n", true},
        {"Host: 127.0.0.1:19842\r\nOrigin: http://127.0.0.1:19842\r\n", true},
        {"Host: localhost:19842\r\nOrigin: http://localhost:19842\r\n", true},
        {"Host: evil.example:19842\r\n", false},  // DNS rebinding
        {"Host: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:80\r\n", false},
        {"Host:\r\n", false},
        {"Host: 127.0.0.1:19842\r\nHost: evil.example\r\n", false},
        {"Origin: https://evil.example\r\n", false},
        {"Host: 127.0.0.1:19842\r\nOrigin: null\r\n", false},
        {"Host: 127.0.0.1:19842\r\nOrigin: http://127.0.0.1:19843\r\n", false},
        {"Host: 127.0.0.1:19842\r\nOrigin: https://127.0.0.1:19842\r\n", false},
        {"Host: 127.0.0.1:19842\r\nOrigin: http://127.0.0.1:19842.evil.example\r\n", false},
    };
    for (const auto& c : cases) {
        const std::string text = "GET /api/config HTTP/1.1\r\n" + c.headers + "\r\n";
        EXPECT_EQ(sender_allowed(text, 19842), c.allowed) << c.headers;
    }
    // A Host-like line in the body does not count.
    EXPECT_TRUE(sender_allowed("POST / HTTP/1.1\r\n\r\nHost: evil.example\r\n", 19842));
}

}  // namespace
}  // namespace tarnwick::server
