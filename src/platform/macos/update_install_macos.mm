// Installing an update on macOS: the verified disk image is mounted with hdiutil and the Tarnwick.app inside put in
// place of the installed bundle (the steps are disk_image_install.h's, run through the system's tools); the new bundle
// is then started with "open" "-n". Every copy may install: the target is the running bundle under /Applications, or
// /Applications/Tarnwick.app. The new bundle replaces nothing unless its code signature is valid and from this copy's
// team (code_signature.h).
#include "platform/update_install.h"
#include "platform/macos/code_signature.h"
#include "platform/macos/disk_image_install.h"

namespace tarnwick::platform {

const char* update_file_extension() { return "dmg"; }

std::optional<std::string> update_install_refusal() { return std::nullopt; }

runtime::Result<InstalledUpdate> install_update(const std::filesystem::path& file) {
    auto target = macos::perform_install(macos::default_install_plan(file, &macos::update_signature_refusal));
    if (!target) return runtime::fail(target.error());
    return InstalledUpdate{*target, {"open", "-n", target->string()}};
}

}  // namespace tarnwick::platform
