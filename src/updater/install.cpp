#include "updater/install.h"

#include "platform/native_shell.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "process/run.h"
#include "runtime/error.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tarnwick::updater {

namespace fs = std::filesystem;
using runtime::fail;

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::updater"); }

std::string quoted(const fs::path& path) { return "\"" + runtime::utf8_lossy(path.native()) + "\""; }

// The relaunch command as a child: this process's environment, failures worded as "<words> (os error N)".
process::Command tool(const std::string& program, std::vector<std::string> arguments) {
    return {.program = program, .arguments = std::move(arguments), .failure_text = process::FailureText::os_number};
}

}  // namespace

Installer platform_installer() {
    return Installer{.refusal = [] { return platform::update_install_refusal(); },
                     .install = [](const fs::path& file) { return platform::install_update(file); }};
}

void run_install_thread(const fs::path& file, const Installer& installer, const std::shared_ptr<UpdateState>& state,
                        const std::function<void()>& before_relaunch) {
    if (auto refusal = installer.refusal()) {
        log()->error("{} update installation refused: {}", platform::os_display_name(), *refusal);
        state->set_error(std::move(*refusal));
        return;
    }
    auto installed = installer.install(file);
    if (!installed) {
        log()->error("{} update installation failed: {}", platform::os_display_name(), installed.error().message());
        state->set_error("Installation failed: " + installed.error().message());
        return;
    }
    log()->info("Update installed at {}, relaunching", quoted(installed->location));
    if (before_relaunch) before_relaunch();
    if (!installed->relaunch.empty()) {
        const std::vector<std::string> arguments(installed->relaunch.begin() + 1, installed->relaunch.end());
        if (auto started = process::start_detached(tool(installed->relaunch.front(), arguments)); !started) {
            log()->error("Could not start the installed version: {}", started.error().message());
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Other threads are still running: end without static destructors, after the log lines are out.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
}

runtime::Status install_and_restart(std::function<void()> before_relaunch) {
    return install_and_restart(platform_installer(), std::move(before_relaunch));
}

runtime::Status install_and_restart(const Installer& installer, std::function<void()> before_relaunch) {
    auto state = get_update_state();
    const UpdateStatus status = state->snapshot();
    if (status.state == "installing") return fail("Update installation already in progress");
    if (!status.target_file) return fail("No update ready to install");
    const fs::path image = *status.target_file;
    std::error_code error;
    const auto image_status = fs::status(image, error);
    if (error || !fs::exists(image_status)) return fail("Downloaded update file does not exist at " + quoted(image));

    log()->info("Launching installer from: {}", quoted(image));
    bool already_installing = false;
    state->update([&](UpdateStatus& current) {
        already_installing = current.state == "installing";
        if (!already_installing) current.state = "installing";
    });
    if (already_installing) return fail("Update installation already in progress");

    try {
        std::thread([image, installer, state, before_relaunch = std::move(before_relaunch)] {
            try {
                run_install_thread(image, installer, state, before_relaunch);
            } catch (const std::exception& e) {
                runtime::log_panic(e.what(), "install thread");
                state->set_error(std::string("Installation failed: ") + e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        const std::string message = std::string("Could not start the installer: ") + e.what();
        state->set_error("Installation failed: " + message);
        return fail(message);
    }
    return {};
}

}  // namespace tarnwick::updater
