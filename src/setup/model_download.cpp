// The download pipeline of an offline tier and the speech-runtime check.
#include "setup/model_download.h"

#include "engine/http_client.h"
#include "engine/offline.h"
#include "runtime/logging.h"
#include "setup/setup_status.h"
#include "setup/speech_runtime.h"
#include "setup/tiers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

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

// The state one transfer shares with its chunk callback, which runs on a pool thread and may outlive an aborted
// awaiting task.
struct Transfer {
    fs::path temp_path;
    int fd = -1;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::string tier;
    std::optional<runtime::Error> local_error;  // creating or writing the temporary file

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    bool open_temp() {
        if (fd >= 0) return true;
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            local_error = os_error(errno).context("Failed to create temporary download file");
            return false;
        }
        return true;
    }

    bool write_chunk(std::string_view chunk) {
        if (!open_temp()) return false;
        while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                local_error = os_error(errno).context("Failed to write chunk to file");
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool on_chunk(std::string_view chunk) {
        if (!write_chunk(chunk)) return false;
        downloaded += chunk.size();
        const double share = static_cast<double>(downloaded) / static_cast<double>(total) * 95.0;
        const auto progress = static_cast<std::uint32_t>(std::min(share, 95.0));
        update_status([&](SetupStatus& status) {
            status.downloaded_bytes = downloaded;
            status.total_bytes = total;
            status.progress_percent = progress;
            status.current_step = "Downloading Whisper " + tier + " files...";
        });
        return true;
    }

    runtime::Status close_temp() {
        if (fd < 0) return {};
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) return runtime::fail(os_error(errno).context("Failed to write chunk to file"));
        return {};
    }
};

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

    auto client = engine::http::HttpClient::create({.request_timeout = download_request_timeout()});
    if (!client) co_return runtime::fail(client.error().context("Failed to build HTTP client"));

    std::uint64_t downloaded = 0;
    for (const auto& file : files) {
        const fs::path final_path = folder / file.name;
        if (auto present = kept_file_size(final_path, file.expected_bytes)) {
            downloaded += *present;
            continue;
        }
        const std::string url = repository + "/" + file.name;
        log()->info("Downloading required model file '{}' from {}", file.name, url);

        auto transfer = std::make_shared<Transfer>();
        transfer->temp_path = folder / (file.name + ".tmp");
        transfer->downloaded = downloaded;
        transfer->total = total;
        transfer->tier = tier;
        engine::http::ChunkFn on_chunk = [transfer](std::string_view chunk, std::optional<std::uint64_t>) {
            return transfer->on_chunk(chunk);
        };
        auto request = engine::http::Request::get(url);
        auto reply = co_await (*client)->get_streamed(std::move(request), std::move(on_chunk));
        if (transfer->local_error) co_return runtime::fail(*transfer->local_error);
        if (!reply) co_return runtime::fail(reply.error().context("Failed to initiate file download"));
        if (reply->status < 200 || reply->status > 299) {
            co_return runtime::fail("Download HTTP error: " + reply->status_text());
        }
        if (reply->body_error) co_return runtime::fail(reply->body_error->context("Error while streaming file chunk"));
        // An empty body still makes an (empty) file.
        if (!transfer->open_temp()) co_return runtime::fail(*transfer->local_error);
        if (auto closed = transfer->close_temp(); !closed) co_return runtime::fail(closed.error());
        std::error_code ec;
        fs::rename(transfer->temp_path, final_path, ec);
        if (ec) co_return runtime::fail(runtime::Error(ec.message()).context("Failed to commit downloaded file"));
        downloaded = transfer->downloaded;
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
