#include "updater/download.h"

#include "platform/update_install.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "runtime/error.h"
#include "engine/http_client.h"
#include "updater/locations.h"
#include "updater/update_status.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

namespace tarnwick::updater {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::updater"); }

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0xf];
    }
    return out;
}

// What the transfer writes into: the file, the digest and the byte count. Owned by the transfer alone; only the
// progress goes to the shared status.
class ImageSink {
public:
    ImageSink(fs::path target, std::shared_ptr<UpdateState> state)
        : target_(std::move(target)), state_(std::move(state)), digest_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}
    ~ImageSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    ImageSink(const ImageSink&) = delete;
    ImageSink& operator=(const ImageSink&) = delete;

    // Creates (or truncates) the image file; called once the response is known to be a success.
    bool open_file() {
        if (fd_ >= 0 || failure_) return !failure_;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            failure_ = "Failed to create output file: " + runtime::os_error_message(errno, {.with_number = true});
            return false;
        }
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
            failure_ = "SHA-256 digest is not available";
            return false;
        }
        return true;
    }

    bool on_chunk(std::string_view chunk, std::optional<std::uint64_t> total) {
        if (!open_file()) return false;
        total_ = total.value_or(0);
        EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size());
        std::size_t written = 0;
        while (written < chunk.size()) {
            const ssize_t n = ::write(fd_, chunk.data() + written, chunk.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure_ = "Error writing to file: " + runtime::os_error_message(errno, {.with_number = true});
                close_file();
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        received_ += chunk.size();
        if (total_ != 0) {
            const float progress = download_progress(received_, total_);
            state_->update([progress](UpdateStatus& status) { status.progress = progress; });
        }
        return true;
    }

    // Closes the file; a failure here means the data may not have reached the disk.
    bool close_file() {
        if (fd_ < 0) return true;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            failure_ = "Error writing to file: " + runtime::os_error_message(errno, {.with_number = true});
            return false;
        }
        return true;
    }

    std::string finish_digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(digest_.get(), bytes, &length);
        return hex(bytes, length);
    }

    const std::optional<std::string>& failure() const { return failure_; }

private:
    fs::path target_;
    std::shared_ptr<UpdateState> state_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
    int fd_ = -1;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    std::optional<std::string> failure_;
};

// The blocking part: transfer, hash, compare. Returns the error message, or none when the image is verified.
std::optional<std::string> download_and_verify(const std::string& url, const std::string& sha256,
                                               const fs::path& target, const std::shared_ptr<UpdateState>& state) {
    auto client = engine::http::HttpClient::create({.request_timeout = std::chrono::seconds(300)});
    if (!client) return "Failed to initialize HTTP client: " + client.error().message();
    ImageSink sink(target, state);
    const engine::http::ChunkFn on_chunk = [&sink](std::string_view chunk, std::optional<std::uint64_t> total) {
        return sink.on_chunk(chunk, total);
    };
    auto reply = (*client)->send_blocking(engine::http::Request::get(url), &on_chunk);
    if (sink.failure()) {
        sink.close_file();
        return *sink.failure();
    }
    if (!reply) return "Failed to connect to update server: " + reply.error().message();
    if (reply->status < 200 || reply->status > 299) {
        return "Server returned HTTP " + engine::http::status_text(reply->status);
    }
    if (reply->body_error) {
        sink.close_file();
        return "Download stream interrupted: " + reply->body_error->message();
    }
    if (!sink.open_file()) return *sink.failure();  // an empty body still makes a file
    if (!sink.close_file()) return *sink.failure();

    const std::string digest = sink.finish_digest();
    log()->info("Download finished. Expected SHA-256: '{}', Computed SHA-256: '{}'", sha256, digest);
    const std::string expected = normalize_checksum(sha256);
    if (!expected.empty() && expected == digest) {
        const std::string target_text = runtime::utf8_lossy(target.native());
        state->update([&](UpdateStatus& status) {
            status.state = "ready";
            status.progress = 100.0f;
            status.target_file = target_text;
        });
        log()->info("Update successfully downloaded and verified!");
        return std::nullopt;
    }
    std::error_code ignored;
    fs::remove(target, ignored);
    return "SHA-256 checksum mismatch! File rejected. (Expected: " + expected + ", Got: " + digest + ")";
}

runtime::Task<void> download_task(std::string url, std::string sha256, std::string version,
                                  std::shared_ptr<UpdateState> state) {
    const fs::path folder = get_updates_dir();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        state->set_error("Failed to create updates directory: " +
                         runtime::os_error_message(error.value(), {.with_number = true}));
        co_return;
    }
    // The extension tells the platform's installer what it holds (apt-get takes only a file named *.deb).
    const fs::path target = folder / update_file_name(version, platform::update_file_extension());
    log()->info("Downloading update from: {} to: \"{}\"", url, runtime::utf8_lossy(target.native()));
    // A named function object: g++ 12 destroys temporaries inside a co_await expression twice.
    auto transfer = [url, sha256, target_text = target.string(), state] {
        return download_and_verify(url, sha256, fs::path(target_text), state);
    };
    std::optional<std::string> failure = co_await runtime::run_blocking(std::move(transfer));
    if (failure) state->set_error(std::move(*failure));
}

}  // namespace

std::string normalize_checksum(std::string_view sha256) {
    std::string text = runtime::trim_unicode(sha256);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

float download_progress(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0.0f;
    const float percent = static_cast<float>(received) / static_cast<float>(total) * 100.0f;
    return std::min(percent, 99.9f);
}

runtime::Status start_download(const runtime::Executor& executor, const std::string& url, const std::string& sha256,
                               const std::string& version) {
    auto state = get_update_state();
    std::optional<std::string> refusal;
    if (!is_safe_version_text(version)) {
        refusal = "Invalid version text";
    } else if (normalize_checksum(sha256).empty()) {
        // Without a checksum nothing proves the image is ours, and it would be installed and run.
        refusal = "No SHA-256 checksum provided for the update; refusing to install it.";
    }
    state->update([&](UpdateStatus& status) {
        status.state = refusal ? "error" : "downloading";
        status.progress = 0.0f;
        status.error = refusal;
        status.target_file.reset();
        status.latest_version = version;
    });
    if (refusal) return runtime::fail(*refusal);
    runtime::spawn(executor, download_task(url, sha256, version, state), "update download");
    return {};
}

runtime::Task<runtime::Status> start_download(std::string url, std::string sha256, std::string version) {
    co_return start_download(co_await asio::this_coro::executor, url, sha256, version);
}

}  // namespace tarnwick::updater
