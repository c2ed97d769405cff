// Installing a verified update and restarting. install_and_restart runs in the local server's request handling and
// returns at once; the work happens on a plain thread of its own because every step waits for a system tool. What the
// installation does is the platform's (platform/update_install.h). The disk-image steps of the macOS unit live here:
// mount the image, put the bundle inside in place of the installed one (without privileges first, then through an
// administrator prompt) and detach; they only run system tools, so tests drive them with stand-ins on any system.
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

// The programs an installation starts. Names without "/" are looked up in PATH.
struct InstallTools {
    std::string hdiutil = "hdiutil";
    std::string rm = "/bin/rm";
    std::string ditto = "/usr/bin/ditto";
    std::string mv = "/bin/mv";  // only inside the administrator script
    std::string osascript = "/usr/bin/osascript";
    std::string open = "open";
};

// Everything one installation works on.
struct InstallPlan {
    std::filesystem::path image;        // the verified disk image
    std::filesystem::path target;       // the installed bundle to replace
    std::filesystem::path mount_point;  // where the image is attached
    InstallTools tools;
};

// The plan for `image` with the system's tools, the running bundle's target and the per-user mount point.
InstallPlan default_install_plan(const std::filesystem::path& image);

// The platform step one installation runs: why it cannot run at all (nothing: it can), and the installation itself.
// Both are called on the install thread. Tests give their own.
struct Installer {
    std::function<std::optional<std::string>()> refusal;
    std::function<runtime::Result<platform::InstalledUpdate>(const std::filesystem::path&)> install;
};

// The platform's installer (platform/update_install.h).
Installer platform_installer();

// The disk-image installation with `plan`'s target, mount point and tools; the file it is given replaces plan.image.
// The new bundle is started with "open" "-n".
Installer disk_image_installer(InstallPlan plan);

// Checks that a verified download is there, marks the status "installing" and starts the install thread. Fails with
// "No update ready to install", "Downloaded update file does not exist at \"…\"" or, while an installation runs,
// "Update installation already in progress"; the status is then unchanged. `before_relaunch` runs on the install
// thread just before the installed version is started (the local server closes its listening socket there, so the
// new process can take the port).
runtime::Status install_and_restart(std::function<void()> before_relaunch = {});
runtime::Status install_and_restart(const Installer& installer, std::function<void()> before_relaunch = {});

// Blocking. Replaces the bundle at plan.target with the one in the image and returns the target, or the failure's
// message. The image is always detached once it was attached; on a failed replacement the old bundle is put back.
runtime::Result<std::filesystem::path> perform_macos_install(const std::filesystem::path& image);
runtime::Result<std::filesystem::path> perform_install(const InstallPlan& plan);

// The install thread's body. When the installer refuses, its text becomes the status error as it stands. On success
// runs `before_relaunch`, starts the installed version, waits 500 ms and ends the process with status 0; on failure
// records "Installation failed: " + the message in `state` and returns.
void run_install_thread(const std::filesystem::path& file, const Installer& installer,
                        const std::shared_ptr<UpdateState>& state, const std::function<void()>& before_relaunch = {});

// The one-line administrator script of the privileged retry (exposed for tests).
std::string administrator_script(const InstallPlan& plan, const std::filesystem::path& staging,
                                 const std::filesystem::path& previous);

// A text as one single-quoted shell word.
std::string shell_quote(const std::string& text);
// A text as the inside of an AppleScript string literal.
std::string applescript_escape(const std::string& text);

}  // namespace tarnwick::updater
