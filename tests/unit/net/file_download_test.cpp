#include "net/file_download.h"

#include "support/async_test.h"
#include "support/mock_http_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace tarnwick::net {
namespace {

namespace fs = std::filesystem;
using testing::MockHttpServer;
using testing::MockReply;
using Action = MockReply::Action;

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        out += DIGITS[digest[i] >> 4];
        out += DIGITS[digest[i] & 0xf];
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<HttpClient> make_client() {
    auto client = HttpClient::create({.request_timeout = std::chrono::seconds(5)});
    EXPECT_TRUE(client.has_value());
    return *client;
}

// The two entry points take the same inputs and must give the same outcome.
enum class Form { coroutine, blocking };

DownloadResult download(Form form, const std::shared_ptr<HttpClient>& client, const std::string& url,
                        FileDownload target) {
    if (form == Form::blocking) return download_to_file_blocking(*client, Request::get(url), std::move(target));
    return testing::run_task(download_to_file(client, Request::get(url), std::move(target)));
}

class FileDownloadTest : public ::testing::TestWithParam<Form> {
protected:
    testing::TempHome home_;
    MockHttpServer server_;
    std::shared_ptr<HttpClient> client_ = make_client();
};

TEST_P(FileDownloadTest, StreamsTheBodyToTheFileWithProgressAndDigest) {
    std::string payload;
    for (int i = 0; i < 400000; ++i) payload += static_cast<char>('a' + (i * 7) % 26);
    server_.push(MockReply::text(200, payload));
    server_.push(MockReply::text(200, "short"));
    const fs::path file = home_.path() / "image.bin";

    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    auto got = download(GetParam(), client_, server_.base_url() + "/image",
                        {.file = file,
                         .sha256 = true,
                         .on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                             std::lock_guard guard(lock);
                             reports.emplace_back(received, total);
                         }});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, payload.size());
    EXPECT_EQ(got->sha256, sha256_hex(payload));
    EXPECT_EQ(read_file(file), payload);
    ASSERT_GT(reports.size(), 1u) << "progress comes chunk by chunk";
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
        EXPECT_EQ(reports[i].second, payload.size());
    }
    EXPECT_EQ(reports.back().first, payload.size());

    // A second download into the same file replaces it whole; without the option nothing is hashed.
    auto again = download(GetParam(), client_, server_.base_url() + "/short", {.file = file});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes, 5u);
    EXPECT_TRUE(again->sha256.empty());
    EXPECT_EQ(read_file(file), "short");
}

TEST_P(FileDownloadTest, EachFailureNamesItsStepAndLeavesWhatArrived) {
    const std::string body(6000, 'b');
    const struct {
        const char* name;
        MockReply reply;
        fs::path file;  // relative to the home folder
        std::optional<DownloadStep> step;  // nullopt: the download succeeds
        long status;
        int os_error;
        std::optional<std::size_t> file_size;  // what the file holds afterwards; nullopt: no file
    } cases[] = {
        {"not found", MockReply::text(404, "gone"), "a.bin", DownloadStep::http_status, 404, 0, std::nullopt},
        {"no reply", MockReply::of(Action::Close), "b.bin", DownloadStep::request, 0, 0, std::nullopt},
        {"body cut short", MockReply::of(Action::TruncateBody, body), "c.bin", DownloadStep::body, 0, 0, 3000},
        {"folder missing", MockReply::text(200, body), "missing/d.bin", DownloadStep::create_file, 0, ENOENT,
         std::nullopt},
        {"empty body", MockReply::text(200, ""), "e.bin", std::nullopt, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.push(c.reply);
        // A fresh client, as each caller makes: curl would resend on a pooled connection that closed unanswered.
        client_ = make_client();
        const fs::path file = home_.path() / c.file;
        bool progressed = false;
        auto got = download(GetParam(), client_, server_.base_url() + "/file",
                            {.file = file, .on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) {
                                 progressed = true;
                             }});
        EXPECT_EQ(fs::exists(file), c.file_size.has_value());
        if (c.file_size) {
            EXPECT_EQ(fs::file_size(file), *c.file_size);
        }
        if (!c.step) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->bytes, 0u);
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().step, c.step);
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(got.error().os_error, c.os_error);
        const bool has_cause = c.step == DownloadStep::request || c.step == DownloadStep::body;
        EXPECT_EQ(!got.error().error.message().empty(), has_cause) << got.error().error.message();
        EXPECT_EQ(progressed, c.step == DownloadStep::body);
    }
}

TEST_P(FileDownloadTest, AFailedWriteStopsTheTransferAndReportsTheSystemError) {
    server_.push(MockReply::text(200, std::string(300000, 'w')));
    bool progressed = false;
    auto got = download(GetParam(), client_, server_.base_url() + "/file",
                        {.file = "/dev/full", .sha256 = true, .on_progress = [&](std::uint64_t, auto) {
                             progressed = true;
                         }});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().step, DownloadStep::write_file);
    EXPECT_EQ(got.error().os_error, ENOSPC);
    EXPECT_FALSE(progressed) << "no progress for a chunk that never reached the file";
}

INSTANTIATE_TEST_SUITE_P(BothForms, FileDownloadTest, ::testing::Values(Form::coroutine, Form::blocking),
                         [](const auto& info) { return info.param == Form::coroutine ? "Coroutine" : "Blocking"; });

}  // namespace
}  // namespace tarnwick::net
