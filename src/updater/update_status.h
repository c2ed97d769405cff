// The one process-wide record of the update download and installation, polled by the settings page.
// Any thread may read or change it; the lock is held only for a copy or one short edit, never across I/O.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::updater {

// `state` is one of "idle", "downloading", "ready", "error", "installing".
struct UpdateStatus {
    std::string state = "idle";
    float progress = 0.0f;  // percent, 0 to 100
    std::optional<std::string> error;
    std::optional<std::string> target_file;
    std::optional<std::string> latest_version;
};

class UpdateState {
public:
    UpdateStatus snapshot() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // Runs `edit` on the record under the lock; keep it to a few assignments.
    template <typename Edit>
    void update(Edit&& edit) {
        std::lock_guard lock(mutex_);
        edit(status_);
    }
    // Sets "error" with `message`; the other fields keep their values.
    void set_error(std::string message) {
        update([&](UpdateStatus& status) {
            status.state = "error";
            status.error = std::move(message);
        });
    }

private:
    mutable std::mutex mutex_;
    UpdateStatus status_;
};

// The shared handle, created with the initial values on first call.
std::shared_ptr<UpdateState> get_update_state();

// A copy of the current record.
UpdateStatus get_status();

// Compact JSON in declared field order; `progress` printed as the shortest text that reads back as the same
// 32-bit float (99.9, 100.0), absent texts as null.
std::string to_json(const UpdateStatus& status);

}  // namespace tarnwick::updater
