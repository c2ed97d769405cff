// The disk-image installation of the macOS unit: mount the verified image, put the Tarnwick.app inside in place of
// the installed bundle (without privileges first, then through an administrator prompt) and detach. Plain C++ with
// no Apple headers: the steps only run system tools (hdiutil, ditto, osascript, open), so tests drive them with
// stand-ins on any system.
#pragma once

#include "runtime/error.h"
#include "updater/install.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::platform::macos {

// The programs an installation starts. Names without "/" are looked up in PATH.
struct InstallTools {
    std::string hdiutil = "hdiutil";
    std::string rm = "/bin/rm";
    std::string ditto = "/usr/bin/ditto";
    std::string mv = "/bin/mv";  // only inside the administrator script
    std::string osascript = "/usr/bin/osascript";
    std::string open = "open";
};

// Why the bundle inside the mounted image must not be installed, or nothing when it may. Run before anything is
// replaced; the system's is update_signature_refusal (code_signature.h).
using BundleCheck = std::function<std::optional<std::string>(const std::filesystem::path& bundle)>;

// Everything one installation works on.
struct InstallPlan {
    std::filesystem::path image;        // the verified disk image
    std::filesystem::path target;       // the installed bundle to replace
    std::filesystem::path mount_point;  // where the image is attached
    InstallTools tools;
    // Must be set: a plan without a check installs nothing.
    BundleCheck check_bundle;
};

// The plan for `image` with the system's tools, the running bundle's target, the per-user mount point and the
// code-signature check of the new bundle.
InstallPlan default_install_plan(const std::filesystem::path& image, BundleCheck check_bundle);

// The disk-image installation with `plan`'s target, mount point and tools; the file it is given replaces plan.image.
// The new bundle is started with "open" "-n".
updater::Installer disk_image_installer(InstallPlan plan);

// Blocking. Replaces the bundle at plan.target with the one in the image and returns the target, or the failure's
// message. The new bundle must pass plan.check_bundle first ("Update refused: " + its reason otherwise, with the
// installed bundle untouched). The image is always detached once it was attached; on a failed replacement the old
// bundle is put back.
runtime::Result<std::filesystem::path> perform_install(const InstallPlan& plan);

// The one-line administrator script of the privileged retry (exposed for tests).
std::string administrator_script(const InstallPlan& plan, const std::filesystem::path& staging,
                                 const std::filesystem::path& previous);

// A text as one single-quoted shell word.
std::string shell_quote(const std::string& text);
// A text as the inside of an AppleScript string literal.
std::string applescript_escape(const std::string& text);

}  // namespace tarnwick::platform::macos
