// Readiness from disk, the status record and the installation start.
#include "setup/setup_status.h"

#include "config/app_config.h"
#include "engine/offline.h"
#include "setup/model_download.h"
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

}  // namespace

SetupStatus status_from_disk(const std::string& tier) {
    const bool ready = tier_files_ready(tier) && engine::OfflineEngine::resolve_system_python().has_value();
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
    std::lock_guard lock(SETUP_STATUS.mutex);
    if (!SETUP_STATUS.record) {
        SETUP_STATUS.record = status_from_disk(tier);
        return *SETUP_STATUS.record;
    }
    if (SETUP_STATUS.record->current_tier == tier) return *SETUP_STATUS.record;
    return status_from_disk(tier);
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
