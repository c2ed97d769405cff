// The macOS disk-image installation, alone and run by the updater's install thread, against stand-ins for the system
// tools (tests/fixtures/updater/bin), which log every run and act on a temporary folder that plays /Applications, the
// mount point and the disk image.
#include "platform/macos/disk_image_install.h"

#include "support/fake_platform.h"
#include "updater/install.h"
#include "updater/update_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwick::platform::macos {
namespace {

using updater::get_status;
using updater::get_update_state;
using updater::install_and_restart;
using updater::Installer;
using updater::run_install_thread;
using updater::UpdateState;
using updater::UpdateStatus;

namespace fs = std::filesystem;
using Runs = std::vector<std::vector<std::string>>;

fs::path standin_folder() {
    const fs::path relative = "tests/fixtures/updater/bin";
    for (fs::path base : {fs::current_path(), fs::path(__FILE__).parent_path()}) {
        for (; !base.empty(); base = base.parent_path()) {
            if (fs::exists(base / relative / "standin.py")) return fs::canonical(base / relative);
            if (base == base.root_path()) break;
        }
    }
    return {};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = standin_folder();
        ASSERT_FALSE(bin_.empty()) << "stand-in tools not found under tests/fixtures/updater/bin";
        char pattern[] = "/tmp/tarnwick-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        ::setenv("STANDIN_LOG", (root_ / "runs.jsonl").c_str(), 1);
        for (const char* name : {"HDIUTIL", "DITTO", "RM", "MV", "OSASCRIPT", "OPEN"}) {
            ::unsetenv((std::string("STANDIN_FAIL_") + name).c_str());
            ::unsetenv((std::string("STANDIN_STDERR_") + name).c_str());
        }
        applications_ = root_ / "Applications";
        write_text(applications_ / "Tarnwick.app/Contents/MacOS/tarnwick", "old");
        write_text(root_ / "volume/Tarnwick.app/Contents/MacOS/tarnwick", "new");
        write_text(root_ / "volume/Tarnwick.app/Contents/Info.plist", "<plist/>");
        write_text(root_ / "Tarnwick_Update_v0.1.5.dmg", (root_ / "volume").string());

        plan_.image = root_ / "Tarnwick_Update_v0.1.5.dmg";
        plan_.target = applications_ / "Tarnwick.app";
        plan_.mount_point = root_ / "tmp/tarnwick_update_mount";
        plan_.tools.hdiutil = "hdiutil";  // through PATH, as on the real system
        plan_.tools.open = "open";
        plan_.tools.rm = (bin_ / "rm").string();
        plan_.tools.ditto = (bin_ / "ditto").string();
        plan_.tools.mv = (bin_ / "mv").string();
        plan_.tools.osascript = (bin_ / "osascript").string();
        plan_.check_bundle = [this](const fs::path& bundle) -> std::optional<std::string> {
            checked_.push_back(bundle);
            return std::nullopt;
        };
    }

    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Runs runs() const {
        Runs out;
        std::ifstream in(root_ / "runs.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Names left in the applications folder: no copy and no set-aside bundle may stay behind.
    std::vector<std::string> applications_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(applications_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string installed_binary() const { return read_text(plan_.target / "Contents/MacOS/tarnwick"); }
    std::string sibling(const char* role) const {
        return (applications_ / (".Tarnwick.app." + std::string(role) + "-" + std::to_string(::getpid()))).string();
    }
    std::vector<std::string> attach() const {
        return {"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", plan_.mount_point.string(),
                plan_.image.string()};
    }
    std::vector<std::string> detach() const { return {"hdiutil", "detach", "-force", plan_.mount_point.string()}; }
    std::string new_bundle() const { return (plan_.mount_point / "Tarnwick.app").string(); }

    fs::path bin_;
    fs::path root_;
    std::vector<fs::path> checked_;  // the bundles the accepting check was asked about
    fs::path applications_;
    std::string old_path_;
    InstallPlan plan_;
};

TEST_F(InstallTest, CopiesBesideTheOldBundleThenSwapsAndDetaches) {
    auto installed = perform_install(plan_);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, plan_.target);
    EXPECT_EQ(runs(), (Runs{attach(),
                            {"ditto", new_bundle(), sibling("update")},
                            {"rm", "-rf", sibling("previous")},
                            detach()}));
    EXPECT_EQ(installed_binary(), "new");
    EXPECT_EQ(checked_, std::vector<fs::path>{plan_.mount_point / "Tarnwick.app"}) << "checked before the copy";
    EXPECT_EQ(read_text(plan_.target / "Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"Tarnwick.app"});
    EXPECT_FALSE(fs::exists(plan_.mount_point));
}

TEST_F(InstallTest, TheSignatureCheckRefusesBeforeAnythingIsReplaced) {
    // Through the install interface, as the local server's install request runs it: a check that refuses (another
    // team's signature) leaves the installed bundle as it was and says why in the update status.
    auto state = std::make_shared<UpdateState>();
    state->update([&](UpdateStatus& s) {
        s.state = "installing";
        s.target_file = plan_.image.string();
    });
    std::vector<fs::path> asked;
    InstallPlan refusing = plan_;
    refusing.check_bundle = [&](const fs::path& bundle) -> std::optional<std::string> {
        asked.push_back(bundle);
        EXPECT_EQ(read_text(bundle / "Contents/MacOS/tarnwick"), "new") << "the bundle inside the mounted image";
        return "the new version's code signature is not from this copy's team (AB12CD34EF)";
    };
    bool relaunched = false;
    run_install_thread(plan_.image, disk_image_installer(refusing), state, [&] { relaunched = true; });
    EXPECT_FALSE(relaunched);
    EXPECT_EQ(asked, std::vector<fs::path>{plan_.mount_point / "Tarnwick.app"});
    EXPECT_EQ(runs(), (Runs{attach(), detach()})) << "nothing copied, moved or removed";
    EXPECT_EQ(installed_binary(), "old");
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"Tarnwick.app"});
    EXPECT_FALSE(fs::exists(plan_.mount_point));
    const UpdateStatus after = state->snapshot();
    EXPECT_EQ(after.state, "error");
    EXPECT_EQ(after.error, "Installation failed: Update refused: the new version's code signature is not from this "
                           "copy's team (AB12CD34EF)");

    // A plan that names no check at all installs nothing either.
    fs::remove(root_ / "runs.jsonl");
    InstallPlan unchecked = plan_;
    unchecked.check_bundle = nullptr;
    auto installed = perform_install(unchecked);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Update refused: no signature check is configured");
    EXPECT_EQ(runs(), (Runs{attach(), detach()}));
    EXPECT_EQ(installed_binary(), "old");
}

TEST_F(InstallTest, InstallsWhereNoBundleWasBefore) {
    fs::remove_all(plan_.target);
    ASSERT_TRUE(perform_install(plan_));
    EXPECT_EQ(runs(), (Runs{attach(), {"ditto", new_bundle(), sibling("update")}, detach()}));
    EXPECT_EQ(installed_binary(), "new");
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"Tarnwick.app"});
}

TEST_F(InstallTest, RetriesWithAdministratorRightsAfterAFailedCopy) {
    ::setenv("STANDIN_FAIL_DITTO", "1", 1);
    auto installed = perform_install(plan_);
    ASSERT_TRUE(installed) << installed.error().message();
    const std::string script = administrator_script(plan_, sibling("update"), sibling("previous"));
    EXPECT_EQ(runs(), (Runs{attach(),
                            {"ditto", new_bundle(), sibling("update")},
                            {"rm", "-rf", sibling("update")},  // the half copy
                            {"osascript", "-e", script},
                            {"ditto", "-rsrc", new_bundle(), sibling("update")},
                            {"mv", plan_.target.string(), sibling("previous")},
                            {"mv", sibling("update"), plan_.target.string()},
                            {"rm", "-rf", sibling("previous")},
                            detach()}));
    EXPECT_EQ(installed_binary(), "new");
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"Tarnwick.app"});
    EXPECT_FALSE(fs::exists(plan_.mount_point));
}

TEST_F(InstallTest, FailuresKeepTheOldBundleAndAlwaysDetach) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        size_t runs_after_attach;  // runs between attach and detach
    } cases[] = {
        {"prompt cancelled", {{"STANDIN_FAIL_DITTO", "1"}, {"STANDIN_FAIL_OSASCRIPT", "always"}}, 3},
        {"privileged copy fails", {{"STANDIN_FAIL_DITTO", "always"}}, 5},
        // The new bundle cannot be moved in: the old one goes back to its place.
        {"privileged swap fails", {{"STANDIN_FAIL_DITTO", "1"}, {"STANDIN_FAIL_MV", "2"}}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "runs.jsonl");
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        auto installed = perform_install(plan_);
        for (const auto& [name, value] : c.env) ::unsetenv(name);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), "Administrator installation was declined or failed");
        const Runs all = runs();
        ASSERT_EQ(all.size(), c.runs_after_attach + 2);
        EXPECT_EQ(all.front(), attach());
        EXPECT_EQ(all.back(), detach());
        EXPECT_EQ(installed_binary(), "old");
        EXPECT_EQ(applications_entries(), std::vector<std::string>{"Tarnwick.app"});
        EXPECT_FALSE(fs::exists(plan_.mount_point));
    }
}

TEST_F(InstallTest, MountAndImageFailuresNameTheCause) {
    // Attach fails: its trimmed error output is the message; the mount folder goes, nothing to detach.
    ::setenv("STANDIN_FAIL_HDIUTIL", "1", 1);
    ::setenv("STANDIN_STDERR_HDIUTIL", "  hdiutil: attach failed - no mountable file systems\n", 1);
    auto unmounted = perform_install(plan_);
    ::unsetenv("STANDIN_FAIL_HDIUTIL");
    ASSERT_FALSE(unmounted);
    EXPECT_EQ(unmounted.error().message(), "Failed to mount update DMG: hdiutil: attach failed - no mountable file systems");
    EXPECT_EQ(runs(), Runs{attach()});
    EXPECT_FALSE(fs::exists(plan_.mount_point));

    // An image without the bundle: detached, mount folder removed, installed bundle untouched.
    fs::remove(root_ / "runs.jsonl");
    fs::remove_all(root_ / "volume/Tarnwick.app");
    write_text(root_ / "volume/README", "nothing to install");
    auto empty = perform_install(plan_);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Downloaded DMG does not contain Tarnwick.app");
    EXPECT_EQ(runs(), (Runs{attach(), detach()}));
    EXPECT_FALSE(fs::exists(plan_.mount_point));
    EXPECT_EQ(installed_binary(), "old");

    // The mount tool cannot be started: the operating system's message, the mount folder stays.
    plan_.tools.hdiutil = "tarnwick-no-such-tool";
    auto missing = perform_install(plan_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(plan_.mount_point));
}

TEST_F(InstallTest, PathsWithQuotesSurviveTheAdministratorScript) {
    applications_ = root_ / "Apps of O'Brien \"quoted\" back\\slash $HOME `id`";
    write_text(applications_ / "Tarnwick.app/Contents/MacOS/tarnwick", "old");
    plan_.target = applications_ / "Tarnwick.app";
    ::setenv("STANDIN_FAIL_DITTO", "1", 1);
    auto installed = perform_install(plan_);
    ::unsetenv("STANDIN_FAIL_DITTO");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed_binary(), "new");
    EXPECT_EQ(applications_entries(), std::vector<std::string>{"Tarnwick.app"});
    const Runs all = runs();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[5], (std::vector<std::string>{"mv", plan_.target.string(), sibling("previous")}));
}

TEST(AdministratorScript, QuotesForTheShellThenForAppleScript) {
    EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
    EXPECT_EQ(applescript_escape(R"(a "b" \c)"), R"(a \"b\" \\c)");
    InstallPlan plan;
    plan.target = "/Applications/Tarnwick.app";
    plan.mount_point = "/tmp/m";
    EXPECT_EQ(administrator_script(plan, "/Applications/.s", "/Applications/.p"),
              R"(do shell script "if /usr/bin/ditto -rsrc '/tmp/m/Tarnwick.app' '/Applications/.s' && )"
              R"({ { [ ! -e '/Applications/Tarnwick.app' ] && [ ! -L '/Applications/Tarnwick.app' ]; } || )"
              R"(/bin/mv '/Applications/Tarnwick.app' '/Applications/.p'; }; then )"
              R"(if /bin/mv '/Applications/.s' '/Applications/Tarnwick.app'; then /bin/rm -rf '/Applications/.p'; exit 0; fi; )"
              R"(if [ -e '/Applications/.p' ] || [ -L '/Applications/.p' ]; then )"
              R"(/bin/mv '/Applications/.p' '/Applications/Tarnwick.app'; fi; fi; /bin/rm -rf '/Applications/.s'; exit 1" )"
              R"(with administrator privileges)");
}

TEST_F(InstallTest, ASuccessfulInstallRelaunchesTheNewBundleAndExitsZero) {
    // Forked, not re-executed: the child must work on this fixture's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto state = std::make_shared<UpdateState>();
    // The local server closes its listening socket here; the new bundle must not be started before.
    const fs::path closed = root_ / "listener-closed";
    const auto close_listener = [&] {
        std::ofstream(closed) << (runs().empty() ? 0 : runs().size());
    };
    EXPECT_EXIT(run_install_thread(plan_.image, disk_image_installer(plan_), state, close_listener),
                ::testing::ExitedWithCode(0), "");
    // "open" is started, not waited for: give the stand-in time to log.
    const std::vector<std::string> relaunch{"open", "-n", plan_.target.string()};
    for (int i = 0; i < 2000 && (runs().empty() || runs().back() != relaunch); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Runs all = runs();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), relaunch);
    EXPECT_EQ(all[all.size() - 2], detach());
    EXPECT_EQ(installed_binary(), "new");
    EXPECT_EQ(read_text(closed), std::to_string(all.size() - 1)) << "closed after the install, before the relaunch";
}

TEST_F(InstallTest, ARefusingPlatformInstallsNothingAndSaysWhyInTheStatus) {
    auto state = std::make_shared<UpdateState>();
    state->update([&](UpdateStatus& s) {
        s.state = "installing";
        s.target_file = plan_.image.string();
    });
    bool installed = false;
    bool relaunched = false;
    Installer refusing;
    refusing.refusal = [] { return std::optional<std::string>("This copy cannot update itself."); };
    refusing.install = [&](const fs::path&) -> runtime::Result<platform::InstalledUpdate> {
        installed = true;
        return platform::InstalledUpdate{};
    };
    run_install_thread(plan_.image, refusing, state, [&] { relaunched = true; });
    EXPECT_FALSE(installed);
    EXPECT_FALSE(relaunched);
    const UpdateStatus after = state->snapshot();
    EXPECT_EQ(after.state, "error");
    EXPECT_EQ(after.error, "This copy cannot update itself.") << "the refusal is the status error as it stands";
    EXPECT_EQ(after.target_file, plan_.image.string());
}

TEST_F(InstallTest, InstallAndRestartChecksTheDownloadFirst) {
    auto state = get_update_state();
    state->update([](UpdateStatus& s) { s = UpdateStatus{}; });
    const Installer installer = disk_image_installer(plan_);
    auto nothing = install_and_restart(installer);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "No update ready to install");
    EXPECT_EQ(get_status().state, "idle");

    const fs::path gone = root_ / "Tarnwick_Update_v9.dmg";
    state->update([&](UpdateStatus& s) {
        s.state = "ready";
        s.target_file = gone.string();
    });
    auto missing = install_and_restart(installer);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Downloaded update file does not exist at \"" + gone.string() + "\"");
    EXPECT_EQ(get_status().state, "ready");

    state->update([&](UpdateStatus& s) {
        s.state = "installing";
        s.target_file = plan_.image.string();
    });
    auto twice = install_and_restart(installer);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Update installation already in progress");
    EXPECT_TRUE(runs().empty()) << "nothing may run while another installation is under way";
}

TEST_F(InstallTest, AFailedInstallThreadLeavesTheErrorInTheStatus) {
    // The failure is logged under the platform's name: this pulls the fake platform pieces into the link.
    (void)testing::fake_shell();
    auto state = get_update_state();
    // An earlier failed installation leaves "error" with the verified image still named: that is enough to retry.
    state->update([&](UpdateStatus& s) {
        s = UpdateStatus{};
        s.state = "error";
        s.progress = 100.0f;
        s.target_file = plan_.image.string();
        s.latest_version = "0.1.5";
    });
    InstallPlan plan = plan_;
    plan.tools.hdiutil = "tarnwick-no-such-tool";
    ASSERT_TRUE(install_and_restart(disk_image_installer(plan)));
    for (int i = 0; i < 2000 && get_status().state == "installing"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(to_json(get_status()),
              R"j({"state":"error","progress":100.0,"error":"Installation failed: No such file or directory (os error 2)",)j"
              R"j("target_file":")j" + plan_.image.string() + R"j(","latest_version":"0.1.5"})j");
}

}  // namespace
}  // namespace tarnwick::platform::macos
