// Where the updater reads and writes: the update server, the downloads folder, the image's mount point and the
// installed application bundle. Computed on every call from the environment; nothing is created. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::updater {

// The update server's base URL: TARNWICK_UPDATE_SERVER_URL from the environment when set and not empty, else the
// build setting of the same name. Never ends in "/".
std::string update_server_url();

// The manifest's address on the update server.
std::string manifest_url();

// $HOME/Library/Caches/Tarnwick/updates ("." in place of $HOME when HOME is not set).
std::filesystem::path get_updates_dir();

// "Tarnwick_Update_v" + version + "." + extension (the platform's: "dmg" or "deb").
std::string update_file_name(std::string_view version, std::string_view extension);

// True when the text holds only ASCII letters, digits, ".", "-" and "+", so the file name built from it cannot
// lead out of the updates folder.
bool is_safe_version_text(std::string_view version);

// "tarnwick_update_mount" inside $TMPDIR, or /tmp when TMPDIR is unset or empty.
std::filesystem::path update_mount_point();

// The installed bundle for a running executable at `executable`: everything up to and including the first ".app"
// when that lies under /Applications (component by component), otherwise "/Applications/Tarnwick.app".
std::filesystem::path install_target_for_executable(std::string_view executable);

// The same for the running process ("/Applications/Tarnwick.app" when its path cannot be read).
std::filesystem::path current_install_target();

}  // namespace tarnwick::updater
