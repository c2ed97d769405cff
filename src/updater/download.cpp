#include "updater/download.h"

#include "net/file_download.h"
#include "platform/update_install.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "runtime/error.h"
#include "updater/locations.h"
#include "updater/update_status.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

namespace tarnwick::updater {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::updater"); }

// A failed transfer as the update status words it.
std::string transfer_error(const net::DownloadFailure& failure) {
    switch (failure.step) {
        case net::DownloadStep::create_file:
            return "Failed to create output file: " +
                   runtime::os_error_message(failure.os_error, {.with_number = true});
        case net::DownloadStep::hash_setup:
            return "SHA-256 digest is not available";
        case net::DownloadStep::write_file:
            return "Error writing to file: " + runtime::os_error_message(failure.os_error, {.with_number = true});
        case net::DownloadStep::request:
            return "Failed to connect to update server: " + failure.error.message();
        case net::DownloadStep::http_status:
            return "Server returned HTTP " + net::status_text(failure.status);
        case net::DownloadStep::body:
            return "Download stream interrupted: " + failure.error.message();
    }
    return "Download failed";
}

// Progress as the status shows it; nothing is shown while the server has not declared the size.
net::ProgressFn status_progress(std::shared_ptr<UpdateState> state) {
    return [state = std::move(state)](std::uint64_t received, std::optional<std::uint64_t> total) {
        if (total.value_or(0) == 0) return;
        const float progress = download_progress(received, *total);
        state->update([progress](UpdateStatus& status) { status.progress = progress; });
    };
}

// The blocking part: transfer, hash, compare. Returns the error message, or none when the image is verified.
std::optional<std::string> download_and_verify(const std::string& url, const std::string& sha256,
                                               const fs::path& target, const std::shared_ptr<UpdateState>& state) {
    auto client = net::HttpClient::create({.request_timeout = std::chrono::seconds(300)});
    if (!client) return "Failed to initialize HTTP client: " + client.error().message();
    auto fetched = net::download_to_file_blocking(
        **client, net::Request::get(url), {.file = target, .sha256 = true, .on_progress = status_progress(state)});
    if (!fetched) return transfer_error(fetched.error());

    const std::string& digest = fetched->sha256;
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
