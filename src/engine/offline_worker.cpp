// Worker slot, protocol lines, environment, time bounds and temporary clip files of the offline engine.
#include "engine/offline_worker.h"

#include "platform/child_environment.h"
#include "runtime/app_paths.h"
#include "runtime/text.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::engine {

WorkerSlot& worker_slot() {
    static auto* slot = new WorkerSlot();  // never destroyed: a blocking thread may hold it at exit
    return *slot;
}

std::string load_model_request(const std::string& tier) {
    nlohmann::json request = {{"cmd", "load_model"}, {"model_tier", tier}};
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string transcribe_request(const std::string& wav_path, const std::string& prompt, const std::string& tier,
                               const std::string& language, const std::vector<std::string>& vocabulary) {
    nlohmann::json request = {{"cmd", "transcribe"},
                              {"language", language},
                              {"model_tier", tier},
                              {"prompt", prompt},
                              {"wav_path", wav_path}};
    if (!vocabulary.empty()) request["vocabulary"] = vocabulary;
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string preview_request(const std::string& wav_path, const std::string& tier) {
    nlohmann::json request = {{"cmd", "preview"}, {"model_tier", tier}, {"wav_path", wav_path}};
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
std::optional<nlohmann::json> parse_object(std::string_view line) {
    if (runtime::is_blank(line)) return std::nullopt;
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    return reply;
}

bool status_ok(const nlohmann::json& reply) {
    auto status = reply.find("status");
    return status != reply.end() && status->is_string() && status->get_ref<const std::string&>() == "ok";
}
}  // namespace

std::optional<std::variant<WorkerText, WorkerFailure>> parse_transcribe_reply(std::string_view line) {
    auto reply = parse_object(line);
    if (!reply) return std::nullopt;
    if (status_ok(*reply)) {
        WorkerText out;
        if (auto text = reply->find("text"); text != reply->end() && text->is_string()) out.text = *text;
        if (auto latency = reply->find("latency_ms"); latency != reply->end() && latency->is_number_unsigned()) {
            out.latency_ms = latency->get<std::uint64_t>();
        }
        return out;
    }
    if (auto error = reply->find("error"); error != reply->end() && error->is_string()) {
        return WorkerFailure{error->get<std::string>()};
    }
    return std::nullopt;
}

std::optional<std::string> parse_preview_reply(std::string_view line) {
    auto reply = parse_object(line);
    if (!reply || !status_ok(*reply)) return std::nullopt;
    auto preview = reply->find("preview");
    if (preview == reply->end() || !preview->is_string()) return std::nullopt;
    return preview->get<std::string>();
}

process::EnvOverrides worker_environment(const std::string& tier, bool persistent) {
    const char* path = std::getenv("PATH");
    const platform::ChildEnvironment platform_env = platform::child_environment();
    process::EnvOverrides env{
        {"TARNWICK_MODELS_PATH", runtime::utf8_lossy(runtime::get_models_dir_for_tier(tier).string())},
        {"PYTHONIOENCODING", "utf-8"},
        // DEVELOPER_DIR is inherited: start-up set it only where the user had not chosen one.
        {"PATH", platform::path_with_entries_before(platform_env.worker_path_entries, path ? path : "")},
    };
    if (persistent) env["PYTHONUNBUFFERED"] = "1";
    return env;
}

namespace {
std::atomic<std::int64_t> STARTUP_MS{120'000};
std::atomic<std::int64_t> TRANSCRIPTION_MS{120'000};
std::atomic<std::int64_t> PREVIEW_MS{10'000};
}  // namespace

WorkerTimeouts worker_timeouts() {
    return {std::chrono::milliseconds(STARTUP_MS.load()), std::chrono::milliseconds(TRANSCRIPTION_MS.load()),
            std::chrono::milliseconds(PREVIEW_MS.load())};
}

void set_worker_timeouts(WorkerTimeouts timeouts) {
    STARTUP_MS.store(timeouts.startup.count());
    TRANSCRIPTION_MS.store(timeouts.transcription.count());
    PREVIEW_MS.store(timeouts.preview.count());
}

std::chrono::milliseconds clip_duration(std::size_t wav_bytes) {
    constexpr std::size_t HEADER = 44;
    constexpr std::size_t BYTES_PER_MS = 16'000 * 2 / 1000;
    return std::chrono::milliseconds(wav_bytes > HEADER ? (wav_bytes - HEADER) / BYTES_PER_MS : 0);
}

std::filesystem::path temp_clip_path(std::string_view prefix) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    // Like the platform's own temporary-folder rule: $TMPDIR when set, else /tmp (not checked here; the create fails).
    const char* tmpdir = std::getenv("TMPDIR");
    std::filesystem::path folder = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
    return folder / (std::string(prefix) + std::to_string(stamp) + ".wav");
}

runtime::Status write_private_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // The temporary folder may be shared: O_EXCL with O_NOFOLLOW means a planted file or link is never written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return runtime::fail(runtime::os_error_message(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return runtime::fail(runtime::os_error_message(code));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        return runtime::fail(runtime::os_error_message(code));
    }
    return {};
}

}  // namespace tarnwick::engine
