#include "updater/manifest.h"

#include "runtime/json_util.h"
#include "updater/version.h"

#include <nlohmann/json.hpp>

namespace tarnwick::updater {

namespace {

using nlohmann::json;
using runtime::fail;
using runtime::Result;

Result<std::string> required_string(const json& object, const char* key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end()) return fail(std::string(where) + ": missing key `" + key + "`");
    if (!it->is_string()) return fail(std::string(where) + ": `" + key + "` must be a string");
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& object, const char* key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(std::string(where) + ": `" + key + "` must be a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<PlatformRelease>> optional_release(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<PlatformRelease>{};
    const std::string where = std::string("invalid update manifest: `") + key + "`";
    if (!it->is_object()) return fail(where + " must be an object or null");
    PlatformRelease release;
    auto url = required_string(*it, "url", where);
    if (!url) return fail(url.error());
    release.url = std::move(*url);
    auto sha256 = required_string(*it, "sha256", where);
    if (!sha256) return fail(sha256.error());
    release.sha256 = std::move(*sha256);
    if (const auto size = it->find("size"); size != it->end()) {
        // Only a whole non-negative number that fits in 64 bits; the parser keeps those as unsigned or integer.
        if (size->is_number_unsigned()) {
            release.size = size->get<std::uint64_t>();
        } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
            release.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
        } else {
            return fail(where + ": `size` must be an unsigned 64-bit integer");
        }
    }
    return std::optional<PlatformRelease>(std::move(release));
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto document = runtime::parse_json_strict(text);
    if (!document) return fail("invalid update manifest: " + document.error().message());
    const json& root = *document;
    if (!root.is_object()) return fail("invalid update manifest: expected an object");
    constexpr std::string_view where = "invalid update manifest";

    UpdateManifest manifest;
    auto version = required_string(root, "version", where);
    if (!version) return fail(version.error());
    manifest.version = std::move(*version);
    auto release_date = optional_string(root, "release_date", where);
    if (!release_date) return fail(release_date.error());
    manifest.release_date = std::move(*release_date);
    auto notes = optional_string(root, "notes", where);
    if (!notes) return fail(notes.error());
    manifest.notes = std::move(*notes);
    if (const auto mandatory = root.find("mandatory"); mandatory != root.end()) {
        if (!mandatory->is_boolean()) return fail(std::string(where) + ": `mandatory` must be a boolean");
        manifest.mandatory = mandatory->get<bool>();
    }
    auto windows = optional_release(root, "windows");
    if (!windows) return fail(windows.error());
    manifest.windows = std::move(*windows);
    auto macos = optional_release(root, "macos");
    if (!macos) return fail(macos.error());
    manifest.macos = std::move(*macos);
    auto linux_release = optional_release(root, "linux");
    if (!linux_release) return fail(linux_release.error());
    manifest.linux_release = std::move(*linux_release);
    return manifest;
}

const std::optional<PlatformRelease>& release_for(const UpdateManifest& manifest, std::string_view os) {
    return os == "macos" ? manifest.macos : manifest.linux_release;
}

CheckUpdateResponse make_check_response(const UpdateManifest& manifest, std::string_view os) {
    CheckUpdateResponse response;
    response.update_available = is_newer_version(manifest.version, CURRENT_VERSION);
    response.current_version = std::string(CURRENT_VERSION);
    response.latest_version = manifest.version;
    response.release_date = manifest.release_date.value_or("");
    response.release_notes = manifest.notes.value_or("");
    if (const auto& release = release_for(manifest, os)) {
        response.download_url = release->url;
        response.sha256 = release->sha256;
    }
    response.mandatory = manifest.mandatory;
    return response;
}

std::string to_json(const CheckUpdateResponse& response) {
    nlohmann::ordered_json out;
    out["update_available"] = response.update_available;
    out["current_version"] = response.current_version;
    out["latest_version"] = response.latest_version;
    out["release_date"] = response.release_date;
    out["release_notes"] = response.release_notes;
    out["download_url"] = response.download_url;
    out["sha256"] = response.sha256;
    out["mandatory"] = response.mandatory;
    // Texts from the network may hold invalid UTF-8; replace rather than throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick::updater
