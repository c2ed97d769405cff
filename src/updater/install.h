// Installing a verified update and restarting. install_and_restart runs in the local server's request handling and
// returns at once; the work happens on a plain thread of its own because every step waits for a system tool. What the
// installation does is the platform's (platform/update_install.h): this file holds only the portable part, the checks
// before, the status and the relaunch after. The macOS unit's disk-image steps live in
// platform/macos/disk_image_install.h.
#pragma once

#include "platform/update_install.h"
#include "runtime/error.h"
#include "updater/update_status.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::updater {

// The platform step one installation runs: why it cannot run at all (nothing: it can), and the installation itself.
// Both are called on the install thread. Tests give their own.
struct Installer {
    std::function<std::optional<std::string>()> refusal;
    std::function<runtime::Result<platform::InstalledUpdate>(const std::filesystem::path&)> install;
};

// The platform's installer (platform/update_install.h).
Installer platform_installer();

// Checks that a verified download is there, marks the status "installing" and starts the install thread. Fails with
// "No update ready to install", "Downloaded update file does not exist at \"…\"" or, while an installation runs,
// "Update installation already in progress"; the status is then unchanged. `before_relaunch` runs on the install
// thread just before the installed version is started (the local server closes its listening socket there, so the
// new process can take the port).
runtime::Status install_and_restart(std::function<void()> before_relaunch = {});
runtime::Status install_and_restart(const Installer& installer, std::function<void()> before_relaunch = {});

// The install thread's body. When the installer refuses, its text becomes the status error as it stands. On success
// runs `before_relaunch`, starts the installed version, waits 500 ms and ends the process with status 0; on failure
// records "Installation failed: " + the message in `state` and returns.
void run_install_thread(const std::filesystem::path& file, const Installer& installer,
                        const std::shared_ptr<UpdateState>& state, const std::function<void()>& before_relaunch = {});

}  // namespace tarnwick::updater
