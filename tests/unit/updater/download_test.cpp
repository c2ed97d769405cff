// The update check and the image download against a local stand-in for the update server
// (tests/support/update_server.py) that records every request.
#include "updater/check.h"
#include "updater/download.h"
#include "updater/update_status.h"

#include "process/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwick::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Searches upward from the working directory, then upward from this source file's folder, and
// returns the canonical path of the first ancestor holding the relative path, or an empty path if
// neither search finds one. The root check is needed because the parent of "/" is "/" again, so
// without it the loop would never end.
fs::path source_file(const fs::path& relative) {
    for (fs::path base : {fs::current_path(), fs::path(__FILE__).parent_path()}) {
        for (; !base.empty(); base = base.parent_path()) {
            if (fs::exists(base / relative)) return fs::canonical(base / relative);
            if (base == base.root_path()) break;
        }
    }
    return {};
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hashes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lower-case hex
// digits, so 32 bytes become 64 characters. pair has room for both digits plus the terminator.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each test gets a fresh temporary folder, a HOME inside it so the updater's cache lands there, a
// 300 KiB image file to serve, and a reset process-wide update status.
class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = source_file("tests/support/update_server.py");
        ASSERT_FALSE(script_.empty()) << "tests/support/update_server.py not found";
        char pattern[] = "/tmp/tarnwick-download-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // HOME is saved here so TearDown can restore it. HOME is changed before any updater call
        // reads it.
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        // 300 * 1024 = 307200 bytes. With the 16384-byte chunks below that is 19 pieces, enough
        // for progress to move in steps.
        image_.resize(300 * 1024);
        // The same fixed byte pattern is built on every run, so the image's digest is the same
        // each time.
        for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
        std::ofstream(root_ / "image.dmg", std::ios::binary) << image_;
        // The status record is shared by the whole process, so a ready or error state left by an
        // earlier test is cleared here.
        get_update_state()->update([](UpdateStatus& s) { s = UpdateStatus{}; });
    }

    // waitpid reaps the signalled server before the next one starts, and resetting the pid makes a
    // second call do nothing.
    void stop_server() {
        if (server_pid_ > 0) {
            ::kill(server_pid_, SIGTERM);
            ::waitpid(server_pid_, nullptr, 0);
            server_pid_ = -1;
        }
    }

    // The URL override is removed so tests outside this fixture see the build setting. Removal
    // errors are ignored so cleanup never fails a test.
    void TearDown() override {
        stop_server();
        ::setenv("HOME", old_home_.c_str(), 1);
        ::unsetenv("TARNWICK_UPDATE_SERVER_URL");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Starts the stand-in server with these routes and points the updater at it.
    void serve(const json& routes) {
        // Stopping first means only one server runs at a time. Deleting the port file and the
        // request log makes the wait below and requests() see only the new server's output.
        stop_server();
        const fs::path port_file = root_ / "port";
        fs::remove(port_file);
        fs::remove(root_ / "routes.json.requests");
        std::ofstream(root_ / "routes.json") << routes.dump();
        ASSERT_TRUE(process::start_detached(
            {"/usr/bin/python3", {script_.string(), (root_ / "routes.json").string(), port_file.string()}}));
        // Polls every 5 ms, up to 4000 times (about 20 seconds), for the server to write its port
        // file.
        for (int i = 0; i < 4000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(fs::exists(port_file)) << "the stand-in update server did not start";
        // The port file holds the port followed by the server's pid. stop_server signals the pid
        // read here.
        std::ifstream(port_file) >> port_ >> server_pid_;
        url_ = "http://127.0.0.1:" + std::to_string(port_);
        ::setenv("TARNWICK_UPDATE_SERVER_URL", url_.c_str(), 1);
    }

    // Parses the server's log, which has one JSON object per request and one per line. If there is
    // no log yet, the loop reads nothing and returns an empty list.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(root_ / "routes.json.requests");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // json::update overwrites keys of the same name, so extra can override the body file as well
    // as add options.
    json image_route(json extra = json::object()) const {
        json route = {{"body_file", (root_ / "image.dmg").string()}};
        route.update(extra);
        return route;
    }

    // Runs start_download to its end on a private runtime.
    runtime::Status download(const std::string& url, const std::string& sha256, const std::string& version) {
        asio::io_context io;
        auto started = start_download(io.get_executor(), url, sha256, version);
        io.run();
        return started;
    }

    // io.run returns only when the spawned coroutine has finished, which is when result has been
    // filled.
    runtime::Result<CheckUpdateResponse> check() {
        asio::io_context io;
        std::optional<runtime::Result<CheckUpdateResponse>> result;
        asio::co_spawn(io, [&]() -> runtime::Task<void> { result = co_await check_for_updates(); },
                       asio::detached);
        io.run();
        return std::move(*result);
    }

    // Matches the update_file_name form checked in locations_test.cpp.
    fs::path image_path(const std::string& version) const {
        // The platform's package type: the test build is a Linux one.
        return root_ / "home/Library/Caches/Tarnwick/updates" / ("Tarnwick_Update_v" + version + ".deb");
    }

    fs::path script_;
    fs::path root_;
    std::string old_home_;
    std::string image_;
    int port_ = 0;
    pid_t server_pid_ = -1;
    std::string url_;
};

TEST_F(UpdateServerTest, DownloadsVerifiesAndReportsReady) {
    // The expected digest is computed from the served bytes, so the checksum matches by
    // construction.
    const std::string digest = sha256_hex(image_);
    // One route sends the body in 16384-byte chunks and the other sends no length. In both cases
    // the download must still reach ready at 100.
    serve({{"/img/with-length", image_route({{"chunk", 16384}})},
           {"/img/without-length", image_route({{"length", "none"}})}});
    const struct {
        const char* path;
        std::string sha256;
    } cases[] = {
        {"/img/with-length", "  " + upper(digest) + "\n"},  // upper case and padding still match
        {"/img/without-length", digest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both cases write the same target file; the second download replaces the first.
        ASSERT_TRUE(download(url_ + c.path, c.sha256, "0.1.5"));
        const std::string target = image_path("0.1.5").string();
        EXPECT_EQ(to_json(get_status()), R"({"state":"ready","progress":100.0,"error":null,"target_file":")" + target +
                                             R"(","latest_version":"0.1.5"})");
        EXPECT_EQ(read_bytes(target), image_);
        EXPECT_EQ(requests().back()["path"], c.path);
        EXPECT_EQ(requests().back()["method"], "GET");
    }
    // Exactly one GET per case, so neither download repeats its request.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(UpdateServerTest, ProgressClimbsButNeverShows100BeforeVerification) {
    // 8192-byte chunks with a 3 ms pause come to 38 chunks, well over 100 ms, so the 1 ms poller
    // samples the download midway.
    serve({{"/img", image_route({{"chunk", 8192}, {"pause_ms", 3}})}});
    asio::io_context io;
    ASSERT_TRUE(start_download(io.get_executor(), url_ + "/img", sha256_hex(image_), "0.1.5"));
    std::vector<UpdateStatus> seen;
    std::atomic<bool> done{false};
    // The main thread runs the download while this thread samples the shared status; seen is read
    // only after join.
    std::thread poller([&] {
        while (!done) {
            seen.push_back(get_status());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    io.run();
    done = true;
    poller.join();
    seen.push_back(get_status());

    float last = 0.0f;
    bool saw_partial = false;
    for (const auto& status : seen) {
        // start_download has already run before sampling starts, so only downloading or ready
        // states should appear. While downloading, progress stays at or below 99.9 and no target
        // file is published.
        if (status.state == "downloading") {
            EXPECT_LE(status.progress, 99.9f);
            EXPECT_FALSE(status.target_file);
            saw_partial = saw_partial || (status.progress > 0.0f && status.progress < 99.9f);
        } else {
            EXPECT_EQ(status.state, "ready");
        }
        // Progress never falls from one sample to the next, including into the final ready sample.
        EXPECT_GE(status.progress, last);
        last = status.progress;
    }
    EXPECT_TRUE(saw_partial) << "no intermediate progress was observed";
    EXPECT_EQ(seen.back().progress, 100.0f);
}

TEST_F(UpdateServerTest, DownloadFailuresEndInErrorWithTheRightFileLeft) {
    const std::string digest = sha256_hex(image_);
    // 64 zeros is a digest of the right length that cannot match the image.
    const std::string wrong = std::string(64, '0');
    serve({{"/img", image_route()},
           {"/missing", {{"status", 404}, {"body", "gone"}}},
           {"/cut", image_route({{"cut_after", 100000}})}});
    const struct {
        std::string url;
        std::string sha256;
        std::string error_start;
        bool file_left;
    } cases[] = {
        {url_ + "/missing", digest, "Server returned HTTP 404 Not Found", false},
        {url_ + "/img", wrong,
         "SHA-256 checksum mismatch! File rejected. (Expected: " + wrong + ", Got: " + digest + ")", false},
        {url_ + "/cut", digest, "Download stream interrupted: ", true},
        {"http://127.0.0.1:1/img", digest, "Failed to connect to update server: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::error_code ignored;
        // The target is removed before each case, so file_left reflects this case alone.
        fs::remove(image_path("0.1.5"), ignored);
        // Each of these failures happens after the start, so start_download still succeeds and the
        // error appears only in the status.
        ASSERT_TRUE(download(c.url, c.sha256, "0.1.5"));
        const UpdateStatus status = get_status();
        EXPECT_EQ(status.state, "error");
        ASSERT_TRUE(status.error);
        EXPECT_EQ(status.error->substr(0, c.error_start.size()), c.error_start);
        // Messages that end in a space are followed by a cause from the system, so only their
        // prefix is checked; the others must match exactly.
        if (c.error_start.back() != ' ') {
            EXPECT_EQ(*status.error, c.error_start);
        }
        EXPECT_FALSE(status.target_file);
        // latest_version is kept even when the download fails.
        EXPECT_EQ(status.latest_version, "0.1.5");
        EXPECT_EQ(fs::exists(image_path("0.1.5")), c.file_left);
    }
}

TEST_F(UpdateServerTest, RefusesUnsafeRequestsBeforeAnyNetworkUse) {
    serve({{"/img", image_route()}});
    const struct {
        std::string sha256;
        std::string version;
        std::string message;
    } cases[] = {
        {"", "0.1.5", "No SHA-256 checksum provided for the update; refusing to install it."},
        {"   ", "0.1.5", "No SHA-256 checksum provided for the update; refusing to install it."},
        {sha256_hex(image_), "../../../escape", "Invalid version text"},
        {sha256_hex(image_), "0.1.5/x", "Invalid version text"},
    };
    for (const auto& c : cases) {
        // A ready image from before must not survive a refused new download.
        get_update_state()->update([](UpdateStatus& s) {
            s.state = "ready";
            s.target_file = "/somewhere/old.dmg";
        });
        auto started = download(url_ + "/img", c.sha256, c.version);
        // Unlike the failures above, a refusal is reported synchronously by start_download.
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.message);
        const UpdateStatus status = get_status();
        EXPECT_EQ(status.state, "error");
        EXPECT_EQ(status.error, c.message);
        EXPECT_FALSE(status.target_file);
    }
    // No request reached the server and no cache folder was made, so both checks run before any
    // network or disk step.
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fs::exists(root_ / "home/Library"));
}

TEST_F(UpdateServerTest, LocalFileFailuresAreReported) {
    serve({{"/img", image_route()}});
    // The output path is taken by a folder.
    fs::create_directories(image_path("0.1.5"));
    ASSERT_TRUE(download(url_ + "/img", sha256_hex(image_), "0.1.5"));
    EXPECT_EQ(get_status().error->rfind("Failed to create output file: ", 0), 0u) << *get_status().error;
    // One request was logged, so the output file is opened only after the request was sent.
    EXPECT_EQ(requests().size(), 1u);

    // The updates folder cannot be created under a regular file.
    std::ofstream(root_ / "plainfile") << "x";
    ::setenv("HOME", (root_ / "plainfile").c_str(), 1);
    // HOME now names a regular file, so creating the updates folder under it fails. TearDown
    // restores HOME.
    ASSERT_TRUE(download(url_ + "/img", sha256_hex(image_), "0.1.5"));
    EXPECT_EQ(get_status().error->rfind("Failed to create updates directory: ", 0), 0u) << *get_status().error;
    // The count is still 1, so creating the folder comes before any request.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(UpdateServerTest, CheckReadsTheManifest) {
    // The Linux build takes the manifest's linux entry.
    serve({{"/api/version.json",
            {{"body", R"({"version":"0.1.5","notes":"Faster","macos":{"url":"https://x/T.dmg","sha256":"ab"},)"
                      R"("linux":{"url":"https://x/t.deb","sha256":"cd","size":7}})"}}}});
    // The manifest has no release_date, so the response below carries "". The linux entry's size
    // is not part of the response.
    auto checked = check();
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(to_json(*checked),
              R"({"update_available":true,"current_version":"0.1.4","latest_version":"0.1.5","release_date":"",)"
              R"("release_notes":"Faster","download_url":"https://x/t.deb","sha256":"cd","mandatory":false})");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["path"], "/api/version.json");
    EXPECT_EQ(requests()[0]["method"], "GET");
    // A check leaves the download status record at its idle default.
    EXPECT_EQ(to_json(get_status()),
              R"({"state":"idle","progress":0.0,"error":null,"target_file":null,"latest_version":null})")
        << "a check touches no shared state";
}

TEST_F(UpdateServerTest, CheckFailuresCarryTheirCause) {
    // The error text includes both the status code and its reason phrase.
    serve({{"/api/version.json", {{"status", 503}, {"body", "busy"}}}});
    auto unavailable = check();
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message(), "Update server returned HTTP status: 503 Service Unavailable");

    const struct {
        json route;
        std::string message_start;
    } cases[] = {
        {{{"body", "<html>oops</html>"}}, "invalid update manifest"},
        {{{"body", R"({"version":"0.2.0","macos":{"url":"u"}})"}}, "invalid update manifest"},
        {{{"body", R"({"version":"0.2.0","version":"0.3.0"})"}}, "invalid update manifest"},
        {{{"body", R"({"version":"0.2.0"})"}, {"cut_after", 5}}, "transfer closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route.dump());
        // Each case restarts the server with just this one route.
        serve({{"/api/version.json", c.route}});
        auto checked = check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message().rfind(c.message_start, 0), 0u) << checked.error().message();
    }
}

TEST_F(UpdateServerTest, CheckGivesUpOnAServerThatNeverAnswers) {
    // The server accepts the request but never replies, so the check has to end with a timeout
    // instead of waiting in io.run forever.
    serve({{"/api/version.json", {{"hang", true}}}});
    auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find("timed out"), std::string::npos) << checked.error().message();
}

}  // namespace
}  // namespace tarnwick::updater
