#include "updater/version.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick::updater {
namespace {

using Numbers = std::vector<std::uint64_t>;

TEST(ParseVer, DropsWhatIsNotANumberAndPadsToThree) {
    // The largest 64-bit value as text. Appending a "0" to it overflows, which tests dropping.
    const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    const struct {
        const char* text;
        Numbers expected;
    } cases[] = {
        {"0.1.4", {0, 1, 4}},
        {"v0.1.4", {0, 1, 4}},
        {"vvv1.2", {1, 2, 0}},
        {"V0.2.0", {2, 0, 0}},  // the upper-case V stays and takes the first piece with it
        {"", {0, 0, 0}},
        {"1", {1, 0, 0}},
        {"0.1.4-beta.2", {0, 1, 4, 2}},
        {"0.1.4-beta", {0, 1, 4}},
        {"1.2.3+build.7", {1, 2, 3, 7}},
        {"1..2", {1, 2, 0}},
        {"1.2a.3", {1, 3, 0}},
        {"1. 2.3", {1, 3, 0}},
        {"1.-2", {1, 2, 0}},  // "-" separates, it is no sign
        {"1.2.3.4.5", {1, 2, 3, 4, 5}},
        {"007.08", {7, 8, 0}},
        {"1_2.3", {3, 0, 0}},
        {"x1.v2.3", {3, 0, 0}},  // only the leading v goes
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ver(c.text), c.expected) << c.text;

    EXPECT_EQ(parse_ver("1." + max), (Numbers{1, std::numeric_limits<std::uint64_t>::max(), 0}));
    // "1." + max + "0.2" splits into "1", an overflowing piece and "2", giving {1, 2} and then
    // padding to {1, 2, 0}.
    EXPECT_EQ(parse_ver("1." + max + "0.2"), (Numbers{1, 2, 0})) << "a number beyond 64 bits is dropped";
}

TEST(IsNewerVersion, ComparesNumberListsWithTheLongerListWinningATie) {
    const struct {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"0.1.5", "0.1.4", true},
        {"0.1.4", "0.1.4", false},
        {"v0.1.4", "0.1.4", false},
        {"0.1.4", "v0.1.4", false},
        {"0.2", "0.1.4", true},
        {"1", "1.0.0", false},
        {"1.0.0", "1", false},
        {"0.1.4.1", "0.1.4", true},
        {"0.1.4", "0.1.4.1", false},
        {"0.1.4-beta.2", "0.1.4", true},
        {"0.1.4-beta", "0.1.4", false},
        {"V0.2.0", "0.1.4", true},
        {"", "0.1.4", false},
        {"0.1.3", "0.1.4", false},
        {"0.1.10", "0.1.9", true},  // numbers, not text
        {"1.0.0.0", "1.0.0", true},
        {"2.0.0", "10.0.0", false},
    };
    // Each case checks whether the first text counts as newer than the second.
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The check response tests expect current_version "0.1.4", so this constant and those strings
// change together.
TEST(CurrentVersion, IsTheReleasedVersion) { EXPECT_EQ(CURRENT_VERSION, "0.1.4"); }

}  // namespace
}  // namespace tarnwick::updater
