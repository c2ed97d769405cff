// Readiness from disk, the status record and the installation start.
#include "setup/setup_status.h"

#include "config/app_config.h"
#include "setup/model_download.h"
#include "setup/speech_runtime.h"
#include "setup/tiers.h"

#include <filesystem>

namespace tarnwick::setup {

nlohmann::ordered_json to_json(const SetupStatus& status) {
    nlohmann::ordered_json out;
    out["is_ready"] = status.is_ready;
    out["is_downloading"] = status.is_downloading;
    out["progress_percent"] = status.progress_percent;
    out["downloaded_bytes"] = status.downloaded_bytes;
    out["total_bytes"] = status.total_bytes;
    out["current_step"] = status.current_step;
    out["current_tier"] = status.current_tier;
    out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
    return out;
}

namespace {

bool tier_files_ready(const std::string& tier) {
    const auto folder = get_models_dir_for_tier(tier);
    std::error_code ec;
    for (const auto& file : model_files_for_tier(tier)) {
        if (!std::filesystem::exists(folder / file.name, ec)) return false;
    }
    auto model_bytes = std::filesystem::file_size(folder / "model.bin", ec);
    return !ec && model_bytes >= min_model_bin_bytes(tier);
}

// The interpreter the worker would use exists and imports the speech library: without that, the first dictation
// would fail after the page had said "Ready". Both answers are remembered (see speech_runtime.h): this runs on every
// status poll.
bool speech_runtime_ready() {
    auto python = cached_system_python();
    return python && speech_library_importable(*python);
}

}  // namespace

SetupStatus status_from_disk(const std::string& tier) {
    const bool ready = tier_files_ready(tier) && speech_runtime_ready();
    SetupStatus status;
    status.is_ready = ready;
    status.is_downloading = false;
    status.progress_percent = ready ? 100 : 0;
    status.downloaded_bytes = 0;
    status.total_bytes = shown_total_bytes(tier);
    status.current_step = ready ? "Ready" : "Not installed";
    status.current_tier = tier;
    status.error = std::nullopt;
    return status;
}

SetupStatus get_setup_status_for_tier(const std::string& tier) {
    std::optional<SetupStatus> kept;
    {
        std::lock_guard lock(SETUP_STATUS.mutex);
        if (SETUP_STATUS.record && SETUP_STATUS.record->current_tier == tier) kept = SETUP_STATUS.record;
    }
    // A running installation's record answers as it is, and so does one that shows a failure (until the next
    // attempt): the page follows the one and shows the other. A finished installation's "Ready" stands while the
    // speech runtime still works (its files were checked as they arrived).
    if (kept && (kept->is_downloading || kept->error)) return *kept;
    if (kept && kept->is_ready && speech_runtime_ready()) return *kept;
    // Read without the lock: the readiness check runs interpreter processes, and an installation's progress updates
    // must not wait for them.
    SetupStatus from_disk = status_from_disk(tier);
    std::lock_guard lock(SETUP_STATUS.mutex);
    auto& record = SETUP_STATUS.record;
    if (!record) {
        record = from_disk;
        return from_disk;
    }
    if (record->current_tier != tier) return from_disk;
    // This tier's kept record gives way to the disk's answer when they differ: no "Ready" whose speech runtime has
    // gone, and no "Not installed" once the files and the library are there.
    if (record->is_downloading || record->error || record->is_ready == from_disk.is_ready) return *record;
    record = from_disk;
    return from_disk;
}

SetupStatus get_setup_status() { return get_setup_status_for_tier(config::AppConfig::load().offline_model); }

void forget_status_unless_installing() {
    std::lock_guard lock(SETUP_STATUS.mutex);
    // An installation sets the flag before it takes this lock to write its first record, so it is never lost here.
    if (!IS_DOWNLOADING_ATOMIC.load()) SETUP_STATUS.record.reset();
}

void update_status(const std::function<void(SetupStatus&)>& change) {
    std::lock_guard lock(SETUP_STATUS.mutex);
    if (!SETUP_STATUS.record) {
        SetupStatus fresh;
        fresh.current_tier = "base";
        fresh.total_bytes = BASE_TOTAL_BYTES;
        SETUP_STATUS.record = fresh;
    }
    change(*SETUP_STATUS.record);
}

bool start_background_download_for_tier(const runtime::Executor& executor, const std::string& tier) {
    if (IS_DOWNLOADING_ATOMIC.exchange(true)) return false;
    {
        std::lock_guard lock(SETUP_STATUS.mutex);
        SetupStatus starting;
        starting.is_ready = false;
        starting.is_downloading = true;
        starting.progress_percent = 0;
        starting.downloaded_bytes = 0;
        starting.total_bytes = shown_total_bytes(tier);
        starting.current_tier = tier;
        starting.current_step = "Downloading Whisper " + tier + " model...";
        starting.error = std::nullopt;
        SETUP_STATUS.record = starting;
    }
    runtime::spawn(executor, run_background_install(tier), "offline model installation");
    return true;
}

bool start_background_download(const runtime::Executor& executor) {
    return start_background_download_for_tier(executor, config::AppConfig::load().offline_model);
}

}  // namespace tarnwick::setup
