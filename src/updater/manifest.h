// The release manifest served by the update server, and the result of an update check built from it.
// Pure parsing and formatting: any thread.
#pragma once

#include "runtime/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::updater {

// One platform's build in the manifest.
struct PlatformRelease {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;  // read but not used
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> release_date;
    std::optional<std::string> notes;
    bool mandatory = false;  // passed through, enforced nowhere
    std::optional<PlatformRelease> windows;  // read and ignored
    std::optional<PlatformRelease> macos;    // the build the macOS application installs
    // Key "linux": the Debian package the Linux application installs. Not named `linux`, which GNU dialects of C++
    // predefine as a macro.
    std::optional<PlatformRelease> linux_release;
};

// The entry of the manifest a platform installs: `os` is platform::os_name() ("macos" or "linux").
const std::optional<PlatformRelease>& release_for(const UpdateManifest& manifest, std::string_view os);

// Strict reading: a duplicate key, a value of the wrong type, a missing required key or text after the document
// rejects the whole manifest. Null counts as absent for the optional keys only; unknown keys are ignored.
runtime::Result<UpdateManifest> parse_update_manifest(std::string_view text);

struct CheckUpdateResponse {
    bool update_available = false;
    std::string current_version;
    std::string latest_version;
    std::string release_date;
    std::string release_notes;
    std::string download_url;
    std::string sha256;
    bool mandatory = false;
};

// Compares the manifest's version with the running one and flattens the entry of the platform `os` (empty texts
// without one).
CheckUpdateResponse make_check_response(const UpdateManifest& manifest, std::string_view os);

// Compact JSON, keys in the record's declared order.
std::string to_json(const CheckUpdateResponse& response);

}  // namespace tarnwick::updater
