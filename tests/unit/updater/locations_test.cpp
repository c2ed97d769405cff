/*
 * Checks the updater's path and address helpers against fixed inputs. It covers the install bundle
 * derived from an executable path, the updates cache folder derived from HOME, the mount point
 * derived from TMPDIR, the server address taken from the environment, and the version-text filter
 * used in update file names. ScopedEnv sets one environment variable for a single block and
 * restores the earlier value when the block ends. Each block therefore sees exactly one setting,
 * and later tests see the environment as it was before.
 */
#include "updater/locations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwick::updater {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is saved before any change, so the destructor can restore it. A null value
        // unsets the variable instead of setting it to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Holds the caller's pointer rather than a copy of the name; every use here passes a string
    // literal.
    const char* name_;
    // Empty means the variable was unset at construction, so the destructor unsets it rather than
    // setting it to "".
    std::optional<std::string> old_;
};

// Per these cases, the target is the path up to the first ".app" only when the path begins with
// "/Applications/". A per-user Applications folder, "/ApplicationsX", a relative path or an empty
// path all give the fixed default.
TEST(InstallTarget, IsTheBundleUnderApplicationsOrTheFixedDefault) {
    const struct {
        const char* executable;
        const char* target;
    } cases[] = {
        {"/Applications/Tarnwick.app/Contents/MacOS/tarnwick", "/Applications/Tarnwick.app"},
        {"/Applications/Tools/Other.app/Contents/MacOS/x", "/Applications/Tools/Other.app"},
        {"/Applications/A.app/Contents/B.app/x", "/Applications/A.app"},  // the first ".app"
        {"/Users/me/Applications/Tarnwick.app/Contents/MacOS/tarnwick", "/Applications/Tarnwick.app"},
        {"/ApplicationsX/Tarnwick.app/Contents/MacOS/tarnwick", "/Applications/Tarnwick.app"},
        {"/usr/local/bin/tarnwick", "/Applications/Tarnwick.app"},
        {"Applications/Tarnwick.app/x", "/Applications/Tarnwick.app"},
        {"", "/Applications/Tarnwick.app"},
    };
    for (const auto& c : cases) EXPECT_EQ(install_target_for_executable(c.executable).string(), c.target) << c.executable;
    // A test binary lives outside any bundle.
    EXPECT_EQ(current_install_target().string(), "/Applications/Tarnwick.app");
}

// get_updates_dir reads HOME again on each call, so the two blocks get different folders; with
// HOME unset the base is ".".
TEST(UpdatesDir, FollowsHomeOnEveryCall) {
    {
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(get_updates_dir().string(), "/home/someone/Library/Caches/Tarnwick/updates");
    }
    {
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(get_updates_dir().string(), "./Library/Caches/Tarnwick/updates");
    }
}

TEST(UpdateServer, TheEnvironmentReplacesTheBuildSetting) {
    {
        ScopedEnv url("TARNWICK_UPDATE_SERVER_URL", "http://127.0.0.1:4567/");
        EXPECT_EQ(manifest_url(), "http://127.0.0.1:4567/api/version.json");
    }
    {
        ScopedEnv url("TARNWICK_UPDATE_SERVER_URL", "");
        EXPECT_EQ(update_server_url(), TARNWICK_UPDATE_SERVER_URL);
        EXPECT_EQ(update_server_url().rfind("https://", 0), 0u) << "the built-in server is reached over TLS";
    }
}

// A trailing slash on TMPDIR does not produce "//" in the result, and an unset TMPDIR falls back
// to /tmp.
TEST(MountPoint, LivesInTheTemporaryFolder) {
    {
        ScopedEnv tmp("TMPDIR", "/var/folders/xy/T/");
        EXPECT_EQ(update_mount_point().string(), "/var/folders/xy/T/tarnwick_update_mount");
    }
    {
        ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(update_mount_point().string(), "/tmp/tarnwick_update_mount");
    }
}

TEST(UpdateFileName, TakesOnlyVersionsThatCannotLeaveTheFolder) {
    EXPECT_EQ(update_file_name("0.1.5", "dmg"), "Tarnwick_Update_v0.1.5.dmg");
    EXPECT_EQ(update_file_name("0.1.5", "deb"), "Tarnwick_Update_v0.1.5.deb");
    // The empty version is accepted here; a download still puts the updater's version into the
    // file name.
    for (const char* ok : {"0.1.5", "1.0.0-beta.2+build7", "V2", ""}) EXPECT_TRUE(is_safe_version_text(ok)) << ok;
    // Rejected: "..", slash, trailing space, backslash, newline, a non-ASCII letter and a
    // semicolon.
    for (const char* bad : {"../../evil", "0.1/5", "0.1.5 ", "a\\b", "0.1.5\n", "ü1", "0.1.5;rm"}) {
        EXPECT_FALSE(is_safe_version_text(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarnwick::updater
