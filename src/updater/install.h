// Installing a verified update image: mount it, put the bundle inside in place of the installed one (without
// privileges first, then through an administrator prompt), detach, relaunch and end this process.
// install_and_restart runs in the local server's request handling and returns at once; the work happens on a plain
// thread of its own because every step waits for a system tool.
#pragma once

#include "runtime/error.h"
#include "updater/update_status.h"

#include <filesystem>
#include <memory>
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

// Checks that a verified image is there, marks the status "installing" and starts the install thread. Fails with
// "No update ready to install", "Downloaded update file does not exist at \"…\"" or, while an installation runs,
// "Update installation already in progress"; the status is then unchanged.
runtime::Status install_and_restart();
// The same with the tools replaced (the rest of the plan is the default one).
runtime::Status install_and_restart(const InstallTools& tools);

// Blocking. Replaces the bundle at plan.target with the one in the image and returns the target, or the failure's
// message. The image is always detached once it was attached; on a failed replacement the old bundle is put back.
runtime::Result<std::filesystem::path> perform_macos_install(const std::filesystem::path& image);
runtime::Result<std::filesystem::path> perform_install(const InstallPlan& plan);

// The install thread's body: on success starts the new bundle, waits 500 ms and ends the process with status 0;
// on failure records "Installation failed: " + the message in `state` and returns.
void run_install_thread(const InstallPlan& plan, const std::shared_ptr<UpdateState>& state);

// The one-line administrator script of the privileged retry (exposed for tests).
std::string administrator_script(const InstallPlan& plan, const std::filesystem::path& staging,
                                 const std::filesystem::path& previous);

// A text as one single-quoted shell word.
std::string shell_quote(const std::string& text);
// A text as the inside of an AppleScript string literal.
std::string applescript_escape(const std::string& text);

}  // namespace tarnwick::updater
