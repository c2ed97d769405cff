#include "app/startup.h"
#include "platform/child_environment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::app {
namespace {

TEST(AdjustedPath, HomebrewPrefixRules) {
    const std::string prefix = "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin";
    EXPECT_EQ(adjusted_path(std::nullopt), prefix + ":");
    EXPECT_EQ(adjusted_path("/usr/bin:/bin"), prefix + ":/usr/bin:/bin");
    EXPECT_EQ(adjusted_path("/usr/bin:/opt/homebrew/bin:/bin"), std::nullopt);
    EXPECT_EQ(adjusted_path("/opt/homebrew/bin2"), std::nullopt);  // a plain substring test
}

TEST(PathWithEntriesBefore, JoinsWithColonsAndKeepsThePathAsGiven) {
    using platform::path_with_entries_before;
    EXPECT_EQ(path_with_entries_before({}, "/usr/bin"), "/usr/bin") << "a platform that adds nothing";
    EXPECT_EQ(path_with_entries_before({"/a"}, ""), "/a:");
    EXPECT_EQ(path_with_entries_before({"/a", "/b c"}, "/usr/bin:/bin"), "/a:/b c:/usr/bin:/bin");
}

TEST(DeveloperDirToSet, OnlyWhenUnsetAndTheFolderExists) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tarnwick-developer-dir-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string existing = folder.string();
    const std::string missing = (folder / "absent").string();
    const std::string file = (folder / "a-file").string();
    std::ofstream(file) << "not a folder";

    EXPECT_EQ(developer_dir_to_set(nullptr, existing), existing);
    EXPECT_EQ(developer_dir_to_set("/Applications/Xcode-beta.app/Contents/Developer", existing), std::nullopt)
        << "the user's choice is kept";
    EXPECT_EQ(developer_dir_to_set("", existing), std::nullopt) << "set, even if empty, is not unset";
    EXPECT_EQ(developer_dir_to_set(nullptr, missing), std::nullopt) << "no tools there";
    EXPECT_EQ(developer_dir_to_set(nullptr, file), std::nullopt) << "a file is no tools folder";
    EXPECT_EQ(developer_dir_to_set(nullptr, ""), std::nullopt) << "a platform without one";
    std::filesystem::remove_all(folder);
}

TEST(PrepareChildEnvironment, SetsPathOnceAndLeavesDeveloperDirAlone) {
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("DEVELOPER_DIR", "/somewhere/else", 1);
    ASSERT_TRUE(prepare_child_environment());
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/bin:/bin");
    EXPECT_STREQ(std::getenv("DEVELOPER_DIR"), "/somewhere/else") << "a DEVELOPER_DIR already set is kept";
    unsetenv("DEVELOPER_DIR");
    ASSERT_TRUE(prepare_child_environment());
    ASSERT_FALSE(std::filesystem::exists(platform::child_environment().developer_dir));
    EXPECT_EQ(std::getenv("DEVELOPER_DIR"), nullptr) << "the tools folder is not on this machine: left unset";
    ASSERT_TRUE(prepare_child_environment());  // a second run leaves PATH alone
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/bin:/bin");
    unsetenv("PATH");
    ASSERT_TRUE(prepare_child_environment());
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:");
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick::app
