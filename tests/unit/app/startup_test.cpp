#include "app/startup.h"
#include "platform/child_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(PrepareChildEnvironment, SetsPathOnceAndReplacesDeveloperDir) {
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("DEVELOPER_DIR", "/somewhere/else", 1);
    ASSERT_TRUE(prepare_child_environment());
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/bin:/bin");
    EXPECT_STREQ(std::getenv("DEVELOPER_DIR"), "/Library/Developer/CommandLineTools");
    ASSERT_TRUE(prepare_child_environment());  // a second run leaves PATH alone
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/bin:/bin");
    unsetenv("PATH");
    ASSERT_TRUE(prepare_child_environment());
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:");
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick::app
