// Installing an update on Linux: the verified Debian package goes through the system's package tool (apt-get, or
// dpkg where apt-get is missing), directly when this process runs as root and otherwise through pkexec, which asks
// for an administrator's password; then the installed binary is started again. Only a copy that the package system
// knows (dpkg-query finds the running binary in a package) updates itself: a build tree or a hand-copied binary would
// be left as it is while the package installed elsewhere.
// Also built into the headless platform: a machine without a display installs packages the same way.
// Tools: dpkg-query and dpkg (dpkg), apt-get (apt), pkexec (pkexec) when not root.
#include "platform/update_install.h"
#include "runtime/files.h"
#include "runtime/text.h"
#include "process/run.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

namespace tarnwick::platform {

namespace fs = std::filesystem;
using runtime::fail;

namespace {

constexpr const char* NOT_PACKAGED_MESSAGE =
    "This copy of Tarnwick was not installed from a package; install the new version by hand.";

// The running binary's path. Once a package has replaced the file, the kernel shows it with " (deleted)"
// appended; the path meant is the one before that.
std::optional<fs::path> running_binary() {
    auto executable = runtime::current_executable_path();
    if (!executable) return std::nullopt;
    std::string text = executable->string();
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return fs::path(text);
}

// The program's full path when it is found in PATH (pkexec wants one), else nothing.
std::optional<std::string> find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// True when dpkg lists `file` as part of an installed package. "dpkg-query -S" with a plain absolute path looks
// for that path only; its answer is "package[, package…]: path".
bool owned_by_a_package(const fs::path& file) {
    const std::string text = file.string();
    if (!file.is_absolute() || text.find_first_of("*?[\\") != std::string::npos) return false;
    auto query = process::run_captured(
        {.program = "dpkg-query", .arguments = {"-S", text}, .failure_text = process::FailureText::os_number});
    if (!query || !query->succeeded()) return false;
    std::stringstream lines(query->stdout_text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("diversion ") && line.ends_with(": " + text)) return true;
    }
    return false;
}

// The package tool's command for `package`, without the privilege step.
std::vector<std::string> package_command(const fs::path& package) {
    if (auto apt_get = find_in_path("apt-get")) {
        // Pulls in new dependencies, but gives up rather than remove any package to make room; waits for another
        // package manager to finish rather than failing at once.
        return {"/usr/bin/env",
                "DEBIAN_FRONTEND=noninteractive",
                *apt_get,
                "install",
                "--yes",
                "--no-remove",
                "-o",
                "DPkg::Lock::Timeout=120",
                package.string()};
    }
    return {"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", find_in_path("dpkg").value_or("dpkg"), "--install",
            package.string()};
}

// The last non-empty line of a tool's output: where apt-get and dpkg say what went wrong.
std::string last_line(const std::string& output) {
    std::stringstream lines(output);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        const std::string trimmed = runtime::trim_unicode(runtime::utf8_lossy(line));
        if (!trimmed.empty()) last = trimmed;
    }
    return last;
}

}  // namespace

const char* update_file_extension() { return "deb"; }

std::optional<std::string> update_install_refusal() {
    const auto binary = running_binary();
    if (!binary || !owned_by_a_package(*binary)) return std::string(NOT_PACKAGED_MESSAGE);
    return std::nullopt;
}

runtime::Result<InstalledUpdate> install_update(const fs::path& file) {
    // Taken before the package replaces the file.
    const auto binary = running_binary();
    if (!binary) return fail(std::string(NOT_PACKAGED_MESSAGE));
    // apt-get takes a package file only by a path it cannot mistake for a package name.
    const fs::path package = fs::absolute(file);

    std::vector<std::string> command = package_command(package);
    const bool as_root = ::geteuid() == 0;
    if (!as_root) {
        auto pkexec = find_in_path("pkexec");
        if (!pkexec) {
            return fail(std::string("Installing the package needs administrator rights, and pkexec was not found"));
        }
        command.insert(command.begin(), *pkexec);
    }
    const std::string program = command.front();
    const std::vector<std::string> arguments(command.begin() + 1, command.end());
    auto run = process::run_captured(
        {.program = program, .arguments = arguments, .failure_text = process::FailureText::os_number});
    if (!run) return fail(run.error());
    // pkexec answers 126 when the password dialog was dismissed and 127 when authorisation failed.
    if (!as_root && (run->exit_status == 126 || run->exit_status == 127)) {
        return fail(std::string("Administrator installation was declined or failed"));
    }
    if (!run->succeeded()) {
        std::string reason = last_line(run->stderr_text);
        if (reason.empty()) reason = last_line(run->stdout_text);
        return fail("Package installation failed: " +
                    (reason.empty() ? std::string("exit status ") + std::to_string(run->exit_status) : reason));
    }
    return InstalledUpdate{*binary, {binary->string()}};
}

}  // namespace tarnwick::platform
