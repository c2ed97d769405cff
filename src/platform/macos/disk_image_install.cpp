// The disk-image steps run as child processes through the process module; what they log goes to the updater's
// logger, like the rest of an installation.
#include "platform/macos/disk_image_install.h"

#include "process/run.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "updater/locations.h"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

namespace tarnwick::platform::macos {

namespace fs = std::filesystem;
using runtime::fail;

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::updater"); }

std::string quoted(const fs::path& path) { return "\"" + runtime::utf8_lossy(path.native()) + "\""; }

void remove_tree_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool path_present(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Siblings of the target, in the same folder so that the final moves are renames, never copies.
fs::path sibling(const fs::path& target, const char* role) {
    return target.parent_path() /
           ("." + target.filename().string() + "." + role + "-" + std::to_string(static_cast<long>(::getpid())));
}

// A system tool run by the installer: this process's environment, failures worded as "<words> (os error N)".
process::Command tool(const std::string& program, std::vector<std::string> arguments) {
    return {.program = program, .arguments = std::move(arguments), .failure_text = process::FailureText::os_number};
}

bool run_succeeds(const std::string& program, const std::vector<std::string>& arguments) {
    auto result = process::run_inherited(tool(program, arguments));
    return result && result->succeeded();
}

// Copies the new bundle beside the target, moves the old one aside, moves the new one in and only then deletes the
// old one; any failure puts the old bundle back and removes the copy.
bool replace_unprivileged(const InstallPlan& plan, const fs::path& new_bundle, const fs::path& staging,
                          const fs::path& previous) {
    if (!run_succeeds(plan.tools.ditto, {new_bundle.string(), staging.string()})) {
        if (path_present(staging)) run_succeeds(plan.tools.rm, {"-rf", staging.string()});
        return false;
    }
    const bool had_target = path_present(plan.target);
    std::error_code error;
    if (had_target) {
        fs::rename(plan.target, previous, error);
        if (error) {
            run_succeeds(plan.tools.rm, {"-rf", staging.string()});
            return false;
        }
    }
    fs::rename(staging, plan.target, error);
    if (error) {
        if (had_target) {
            std::error_code restore_error;
            fs::rename(previous, plan.target, restore_error);
            if (restore_error) {
                log()->error("Could not put the previous bundle back from {}: {}", quoted(previous),
                             restore_error.message());
            }
        }
        run_succeeds(plan.tools.rm, {"-rf", staging.string()});
        return false;
    }
    if (had_target && !run_succeeds(plan.tools.rm, {"-rf", previous.string()})) {
        log()->warn("The previous bundle stays at {}", quoted(previous));
    }
    return true;
}

// The plan's check of the new bundle; a plan without one installs nothing.
std::optional<std::string> refusal_of(const InstallPlan& plan, const fs::path& new_bundle) {
    if (!plan.check_bundle) return std::string("no signature check is configured");
    return plan.check_bundle(new_bundle);
}

}  // namespace

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string applescript_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string administrator_script(const InstallPlan& plan, const fs::path& staging, const fs::path& previous) {
    const std::string t = shell_quote(plan.target.string());
    const std::string n = shell_quote((plan.mount_point / "Tarnwick.app").string());
    const std::string s = shell_quote(staging.string());
    const std::string p = shell_quote(previous.string());
    const std::string& rm = plan.tools.rm;
    const std::string& mv = plan.tools.mv;
    // The same order as the unprivileged attempt, in one shell command so that one password prompt covers it.
    const std::string command = "if " + plan.tools.ditto + " -rsrc " + n + " " + s + " && { { [ ! -e " + t +
                                " ] && [ ! -L " + t + " ]; } || " + mv + " " + t + " " + p + "; }; then if " + mv +
                                " " + s + " " + t + "; then " + rm + " -rf " + p + "; exit 0; fi; if [ -e " + p +
                                " ] || [ -L " + p + " ]; then " + mv + " " + p + " " + t + "; fi; fi; " + rm +
                                " -rf " + s + "; exit 1";
    return "do shell script \"" + applescript_escape(command) + "\" with administrator privileges";
}

InstallPlan default_install_plan(const fs::path& image, BundleCheck check_bundle) {
    InstallPlan plan;
    plan.image = image;
    plan.target = updater::current_install_target();
    plan.mount_point = updater::update_mount_point();
    plan.check_bundle = std::move(check_bundle);
    return plan;
}

runtime::Result<fs::path> perform_install(const InstallPlan& plan) {
    log()->info("Installing updated app bundle from {} to {}", quoted(plan.image), quoted(plan.target));

    remove_tree_quietly(plan.mount_point);
    std::error_code error;
    fs::create_directories(plan.mount_point, error);
    if (error) return fail(runtime::os_error_message(error.value(), {.with_number = true}));

    auto attached = process::run_captured(tool(plan.tools.hdiutil, {"attach", "-nobrowse", "-readonly", "-mountpoint",
                                                                    plan.mount_point.string(), plan.image.string()}));
    if (!attached) return fail(attached.error());
    if (!attached->succeeded()) {
        remove_tree_quietly(plan.mount_point);
        return fail("Failed to mount update DMG: " + runtime::trim_unicode(runtime::utf8_lossy(attached->stderr_text)));
    }

    // The image is attached: whatever happens below, it is detached again.
    std::optional<std::string> failure;
    const fs::path new_bundle = plan.mount_point / "Tarnwick.app";
    if (!fs::exists(new_bundle, error)) {
        failure = "Downloaded DMG does not contain Tarnwick.app";
    } else if (const std::optional<std::string> refusal = refusal_of(plan, new_bundle)) {
        // Before anything is copied or moved: the installed bundle stays as it is.
        log()->error("The bundle in {} is refused: {}", quoted(plan.image), *refusal);
        failure = "Update refused: " + *refusal;
    } else {
        const fs::path staging = sibling(plan.target, "update");
        const fs::path previous = sibling(plan.target, "previous");
        if (!replace_unprivileged(plan, new_bundle, staging, previous)) {
            auto elevated = process::run_inherited(
                tool(plan.tools.osascript, {"-e", administrator_script(plan, staging, previous)}));
            if (!elevated) {
                failure = elevated.error().message();
            } else if (!elevated->succeeded()) {
                failure = "Administrator installation was declined or failed";
            }
        }
    }

    (void)process::run_captured(tool(plan.tools.hdiutil, {"detach", "-force", plan.mount_point.string()}));
    remove_tree_quietly(plan.mount_point);

    if (failure) return fail(*failure);
    return plan.target;
}

updater::Installer disk_image_installer(InstallPlan plan) {
    updater::Installer installer;
    installer.refusal = [] { return std::optional<std::string>{}; };
    installer.install = [plan = std::move(plan)](const fs::path& file) -> runtime::Result<InstalledUpdate> {
        InstallPlan this_run = plan;
        this_run.image = file;
        auto target = perform_install(this_run);
        if (!target) return fail(target.error());
        return InstalledUpdate{*target, {this_run.tools.open, "-n", target->string()}};
    };
    return installer;
}

}  // namespace tarnwick::platform::macos
