// Offline setup status: a tier's readiness read from disk (its files, and the speech library importable in the
// interpreter the worker would use), the process-wide status record that the settings page polls while a tier
// installs, and the start of an installation. The record's lock is held only for a copy or one edit. Reading a
// tier's readiness runs interpreter processes: call the status queries from threads that may wait.
#pragma once

#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::setup {

struct SetupStatus {
    bool is_ready = false;
    bool is_downloading = false;
    std::uint32_t progress_percent = 0;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::string current_step;
    std::string current_tier;
    std::optional<std::string> error;

    bool operator==(const SetupStatus&) const = default;
};

// Members in declared order, `error` null when absent.
nlohmann::ordered_json to_json(const SetupStatus& status);

struct SetupStatusCell {
    std::mutex mutex;
    std::optional<SetupStatus> record;  // empty until the first query or installation start
};
// The status record of this process.
inline SetupStatusCell SETUP_STATUS;
// True while an installation runs; guards against a second one.
inline std::atomic<bool> IS_DOWNLOADING_ATOMIC{false};

// A fresh record for `tier` computed from its files on disk and the interpreter search.
SetupStatus status_from_disk(const std::string& tier);

// The kept record when it describes `tier`: while an installation runs, after a failure, after a success while the
// speech runtime still works, and otherwise while the disk agrees with its readiness (else the disk's answer
// replaces it). For another tier, the record computed from disk (stored only when none was kept yet, so a query
// about another tier never disturbs an installation's record).
SetupStatus get_setup_status_for_tier(const std::string& tier);
// The same for the configured offline_model.
SetupStatus get_setup_status();

// Starts installing `tier` as a detached task on `executor`; false (and nothing changes) when one already runs.
bool start_background_download_for_tier(const runtime::Executor& executor, const std::string& tier);
// The same for the configured offline_model.
bool start_background_download(const runtime::Executor& executor);

// Drops the kept record unless an installation runs, so the next query reads the disk again: for the data reset,
// which deletes the models the record may call ready.
void forget_status_unless_installing();

// Applies `change` to the record under its lock, creating the default base record first when none exists.
void update_status(const std::function<void(SetupStatus&)>& change);

}  // namespace tarnwick::setup
