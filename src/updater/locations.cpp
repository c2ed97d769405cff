#include "updater/locations.h"

#include "runtime/files.h"
#include "runtime/text.h"

#include <cstdlib>
#include <system_error>

#ifndef TARNWICK_UPDATE_SERVER_URL
#define TARNWICK_UPDATE_SERVER_URL "https://updates.tarnwick.app"
#endif

namespace tarnwick::updater {

namespace {
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}
}  // namespace

std::string update_server_url() {
    const char* override_url = non_empty_env("TARNWICK_UPDATE_SERVER_URL");
    std::string url = override_url ? override_url : TARNWICK_UPDATE_SERVER_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string manifest_url() { return update_server_url() + "/api/version.json"; }

std::filesystem::path get_updates_dir() {
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path(".");
    return base / "Library" / "Caches" / "Tarnwick" / "updates";
}

std::string update_file_name(std::string_view version, std::string_view extension) {
    return "Tarnwick_Update_v" + std::string(version) + "." + std::string(extension);
}

bool is_safe_version_text(std::string_view version) {
    for (const char c : version) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path update_mount_point() {
    const char* tmpdir = non_empty_env("TMPDIR");
    return std::filesystem::path(tmpdir ? tmpdir : "/tmp") / "tarnwick_update_mount";
}

std::filesystem::path install_target_for_executable(std::string_view executable) {
    const std::filesystem::path fallback = "/Applications/Tarnwick.app";
    const std::string text = runtime::utf8_lossy(executable);
    const auto at = text.find(".app");
    if (at == std::string::npos) return fallback;
    const std::filesystem::path bundle = text.substr(0, at + 4);
    const std::filesystem::path applications = "/Applications";
    auto b = bundle.begin();
    for (auto a = applications.begin(); a != applications.end(); ++a, ++b) {
        if (b == bundle.end() || *a != *b) return fallback;
    }
    return bundle;
}

std::filesystem::path current_install_target() {
    const auto executable = runtime::current_executable_path();
    if (!executable) return "/Applications/Tarnwick.app";
    return install_target_for_executable(executable->native());
}

}  // namespace tarnwick::updater
