// Installing a verified update: the platform's step of the updater. The core checks the manifest, downloads and
// verifies the file and keeps the status; the platform says what kind of file it installs and puts the new version
// in place of the running one (a disk image over the application bundle on macOS, a Debian package through the
// system's package tool on Linux). The manifest entry a build reads is the one named by os_name().
#pragma once

#include "runtime/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Any thread. The extension the downloaded update is saved with, without the dot: "dmg" or "deb".
const char* update_file_extension();

// Blocking (it may ask the system): call on the install thread. Why this copy of the application cannot install an
// update at all, as the status shows it, or nothing when it can.
std::optional<std::string> update_install_refusal();

// What a successful installation leaves behind.
struct InstalledUpdate {
    std::filesystem::path location;     // what was replaced, for the log
    std::vector<std::string> relaunch;  // the command that starts the installed version
};

// Blocking: call on the install thread. Puts the update in `file` in place of the running version; fails with the
// message the status shows after "Installation failed: ".
runtime::Result<InstalledUpdate> install_update(const std::filesystem::path& file);

}  // namespace tarnwick::platform
