// The download pipeline of an offline tier and the speech-runtime check.
#include "setup/model_download.h"

#include "net/file_download.h"
#include "engine/offline.h"
#include "runtime/logging.h"
#include "setup/setup_status.h"
#include "setup/speech_runtime.h"
#include "setup/tiers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

// g++ 12 reports asio's coroutine-frame operator delete as mismatched with its operator new once the pipeline
// coroutine below is inlined (a false positive: both are asio's own pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick::setup {

namespace {

namespace fs = std::filesystem;

auto log() { return runtime::logger("tarnwick_engine::setup"); }

constexpr std::uint64_t SMALL_FILES_BYTES = 2'662'500;
std::atomic<std::int64_t> DOWNLOAD_TIMEOUT_MS{600'000};

runtime::Error os_error(int code) { return runtime::Error(runtime::os_error_message(code)); }

// Progress of the whole tier: what earlier files brought plus this file so far, against the tier's estimate. Runs on
// a pool thread, possibly after an aborted task ended, so it owns what it uses.
net::ProgressFn tier_progress(std::string tier, std::uint64_t before, std::uint64_t total) {
    return [tier = std::move(tier), before, total](std::uint64_t received, std::optional<std::uint64_t>) {
        const std::uint64_t downloaded = before + received;
        const double share = static_cast<double>(downloaded) / static_cast<double>(total) * 95.0;
        const auto progress = static_cast<std::uint32_t>(std::min(share, 95.0));
        update_status([&](SetupStatus& status) {
            status.downloaded_bytes = downloaded;
            status.total_bytes = total;
            status.progress_percent = progress;
            status.current_step = "Downloading Whisper " + tier + " files...";
        });
    };
}

// A failed file transfer as this pipeline words it; user_message_for_download_failure tells the local ones apart.
runtime::Error file_download_error(const net::DownloadFailure& failure) {
    switch (failure.step) {
        case net::DownloadStep::create_file:
            return os_error(failure.os_error).context("Failed to create temporary download file");
        case net::DownloadStep::write_file:
            return os_error(failure.os_error).context("Failed to write chunk to file");
        case net::DownloadStep::request:
            return failure.error.context("Failed to initiate file download");
        case net::DownloadStep::http_status:
            return runtime::Error("Download HTTP error: " + net::status_text(failure.status));
        case net::DownloadStep::body:
            return failure.error.context("Error while streaming file chunk");
        case net::DownloadStep::hash_setup:
            break;  // model files are not hashed
    }
    return runtime::Error("Failed to download model file");
}

void show_finalizing() {
    update_status([](SetupStatus& status) {
        status.progress_percent = 98;
        status.current_step = "Finalizing speech engine...";
    });
}

}  // namespace

std::chrono::milliseconds download_request_timeout() { return std::chrono::milliseconds(DOWNLOAD_TIMEOUT_MS.load()); }

void set_download_request_timeout(std::chrono::milliseconds timeout) { DOWNLOAD_TIMEOUT_MS.store(timeout.count()); }

std::string model_hub_base_url() {
    const char* configured = std::getenv("TARNWICK_MODEL_HUB_URL");
    std::string base = (configured && *configured) ? configured : "https://huggingface.co";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

runtime::Status create_models_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return runtime::fail(
            runtime::Error(folder.string() + ": " + ec.message()).context("Failed to create models directory"));
    }
    return {};
}

// The size of a file that is already complete enough to keep (nine tenths of the estimate), else nullopt.
std::optional<std::uint64_t> kept_file_size(const fs::path& path, std::uint64_t expected_bytes) {
    std::error_code ec;
    auto present = fs::file_size(path, ec);
    if (ec || present < expected_bytes * 9 / 10) return std::nullopt;
    return present;
}

runtime::Task<runtime::Status> download_model_files(std::string tier) {
    const fs::path folder = get_models_dir_for_tier(tier);
    auto created = create_models_folder(folder);
    if (!created) co_return created;
    const auto files = model_files_for_tier(tier);
    const std::uint64_t total = files.back().expected_bytes + SMALL_FILES_BYTES;
    const std::string repository = model_hub_base_url() + model_repo_path(tier);

    auto created_client = net::HttpClient::create({.request_timeout = download_request_timeout()});
    if (!created_client) co_return runtime::fail(created_client.error().context("Failed to build HTTP client"));
    const std::shared_ptr<const net::HttpClient> client = *created_client;

    std::uint64_t downloaded = 0;
    for (const auto& file : files) {
        const fs::path final_path = folder / file.name;
        if (auto present = kept_file_size(final_path, file.expected_bytes)) {
            downloaded += *present;
            continue;
        }
        const std::string url = repository + "/" + file.name;
        log()->info("Downloading required model file '{}' from {}", file.name, url);

        const fs::path temp_path = folder / (file.name + ".tmp");
        net::FileDownload target{.file = temp_path, .on_progress = tier_progress(tier, downloaded, total)};
        auto request = net::Request::get(url);
        auto fetched = co_await net::download_to_file(client, std::move(request), std::move(target));
        if (!fetched) co_return runtime::fail(file_download_error(fetched.error()));
        std::error_code ec;
        fs::rename(temp_path, final_path, ec);
        if (ec) co_return runtime::fail(runtime::Error(ec.message()).context("Failed to commit downloaded file"));
        downloaded += fetched->bytes;
    }
    co_return runtime::Status{};
}

runtime::Task<runtime::Status> run_download_pipeline_for_tier(std::string tier) {
    auto files = co_await download_model_files(tier);
    if (!files) co_return files;
    show_finalizing();
    auto speech = co_await ensure_python_dependencies();
    co_return speech;
}

runtime::Task<runtime::Status> ensure_python_dependencies() {
    auto work = []() -> runtime::Status {
        try {
            return ensure_speech_runtime();
        } catch (const std::exception& e) {
            return runtime::fail(std::string("Speech runtime setup failed: ") + e.what());
        }
    };
    auto result = co_await runtime::run_blocking(std::move(work));
    co_return result;
}

std::string user_message_for_download_failure(const runtime::Error& error) {
    // Failures on this machine's disk say so; only the network's failures send the user to the connection.
    for (const char* local : {"Failed to create models directory", "Failed to create temporary download file",
                              "Failed to write chunk to file", "Failed to commit downloaded file"}) {
        if (error.message() == local) {
            return error.cause() ? error.message() + ": " + error.cause()->message() : error.message();
        }
    }
    return DOWNLOAD_FAILED_MESSAGE;
}

runtime::Task<void> run_background_install(std::string tier) {
    // However the task ends (even aborted or by an exception), the next installation must be allowed to start.
    struct ClearFlag {
        ~ClearFlag() { IS_DOWNLOADING_ATOMIC.store(false); }
    } clear_flag;
    std::optional<std::string> failure;
    if (auto files = co_await download_model_files(tier); !files) {
        log()->error("Offline download pipeline failed: {}", files.error().debug());
        failure = user_message_for_download_failure(files.error());
    } else {
        show_finalizing();
        if (auto speech = co_await ensure_python_dependencies(); !speech) {
            log()->error("Offline download pipeline failed: {}", speech.error().debug());
            failure = speech.error().message();
        }
    }
    if (failure) {
        update_status([&failure](SetupStatus& status) {
            status.is_ready = false;
            status.is_downloading = false;
            status.error = *failure;
        });
        co_return;
    }
    log()->info("Offline download pipeline completed successfully for tier {}.", tier);
    update_status([](SetupStatus& status) {
        status.is_ready = true;
        status.is_downloading = false;
        status.progress_percent = 100;
        status.current_step = "Ready";
        status.error = std::nullopt;
    });
    engine::OfflineEngine::preload_model(tier);
}

}  // namespace tarnwick::setup
