#include "server/byte_range.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::server {
namespace {

TEST(ByteRange, SingleRangesOverAHundredBytes) {
    struct Case {
        const char* header;
        RangeAnswer answer;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    const std::vector<Case> cases = {
        {"", RangeAnswer::Whole},
        {"bytes=0-9", RangeAnswer::Partial, 0, 9},
        {"bytes=90-", RangeAnswer::Partial, 90, 99},
        {"bytes=-10", RangeAnswer::Partial, 90, 99},
        {"bytes=-500", RangeAnswer::Partial, 0, 99},
        {"bytes=50-500", RangeAnswer::Partial, 50, 99},
        {"bytes=100-", RangeAnswer::Unsatisfiable},
        {"bytes=100-200", RangeAnswer::Unsatisfiable},
        {"bytes=-0", RangeAnswer::Unsatisfiable},
        {"bytes=9-0", RangeAnswer::Whole},      // malformed: ignored
        {"bytes=0-1,5-6", RangeAnswer::Whole},  // several ranges: the whole file
        {"items=0-1", RangeAnswer::Whole},
        {"bytes=a-b", RangeAnswer::Whole},
    };
    for (const Case& c : cases) {
        const RangeDecision d = decide_range(c.header, 100);
        EXPECT_EQ(d.answer, c.answer) << c.header;
        if (c.answer == RangeAnswer::Partial) {
            EXPECT_EQ(d.range.first, c.first) << c.header;
            EXPECT_EQ(d.range.last, c.last) << c.header;
        }
    }
    EXPECT_EQ(decide_range("bytes=0-", 0).answer, RangeAnswer::Unsatisfiable);
}

}  // namespace
}  // namespace tarnwick::server
