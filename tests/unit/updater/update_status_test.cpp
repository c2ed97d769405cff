/*
 * Covers the shared update status record: the default it starts from, that one instance is shared
 * per process, and how to_json prints each field. Progress is printed as the shortest text that
 * reads back as the same float, and non-finite values are printed as null. Writers change the
 * record through update() with a callback, and readers take a copy with snapshot(). The
 * concurrency test checks that a copy never mixes fields from two different updates.
 * normalize_checksum is tested on its own, as the form of the checksum used in the comparison.
 */
#include "updater/update_status.h"

#include "updater/download.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace tarnwick::updater {
namespace {

TEST(UpdateStatus, StartsIdleWithThreeNulls) {
    const UpdateState fresh;
    EXPECT_EQ(to_json(fresh.snapshot()),
              R"({"state":"idle","progress":0.0,"error":null,"target_file":null,"latest_version":null})");
    // The two calls return the same pointer, which is why the download tests reset this record in
    // SetUp.
    EXPECT_EQ(get_update_state(), get_update_state()) << "one record per process";
}

TEST(UpdateStatus, PrintsProgressAsTheShortestSingleText) {
    const struct {
        float progress;
        const char* json;
    } cases[] = {
        {99.9f, "99.9"},
        {100.0f, "100.0"},
        {42.5f, "42.5"},
        {download_progress(1, 3), "33.333336"},
        {download_progress(999, 1000), "99.9"},
        {download_progress(1000, 1000), "99.9"},  // never 100 before verification
        {download_progress(5000, 0), "0.0"},      // no total: stays 0
        {1e-5f, "1e-05"},
        {std::numeric_limits<float>::infinity(), "null"},  // no number to print: never a throw
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        UpdateStatus status;
        status.state = "downloading";
        status.progress = c.progress;
        status.latest_version = "0.1.5";
        EXPECT_EQ(to_json(status), std::string(R"({"state":"downloading","progress":)") + c.json +
                                       R"(,"error":null,"target_file":null,"latest_version":"0.1.5"})");
    }

    // to_json prints error and target_file as they stand, whatever the state; it clears nothing.
    UpdateStatus failed;
    failed.state = "error";
    failed.error = "Server returned HTTP 404 Not Found";
    failed.target_file = "/home/u/Library/Caches/Tarnwick/updates/Tarnwick_Update_v0.1.5.dmg";
    EXPECT_EQ(to_json(failed),
              R"({"state":"error","progress":0.0,"error":"Server returned HTTP 404 Not Found",)"
              R"("target_file":"/home/u/Library/Caches/Tarnwick/updates/Tarnwick_Update_v0.1.5.dmg",)"
              R"("latest_version":null})");
}

TEST(UpdateStatus, ConcurrentEditsAndCopiesStayWhole) {
    UpdateState state;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Each update sets a matching pair, either downloading with 1.0 or ready with 2.0, in
            // a single call.
            state.update([i](UpdateStatus& s) {
                s.state = i % 2 ? "downloading" : "ready";
                s.progress = i % 2 ? 1.0f : 2.0f;
            });
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const UpdateStatus copy = state.snapshot();
        // A copy must hold one of those pairs. The 0.0 case allows for the fresh idle record read
        // before the first write.
        EXPECT_EQ(copy.progress, copy.state == "downloading" ? 1.0f : copy.state == "ready" ? 2.0f : 0.0f);
    }
    writer.join();
}

TEST(NormalizeChecksum, TrimsAndLowersForTheComparison) {
    // Leading and trailing spaces and the newline go, and letters are lowered, so a padded
    // upper-case digest matches a lower-case one.
    EXPECT_EQ(normalize_checksum("  ABCdef0123 \n"), "abcdef0123");
    // Whitespace alone normalizes to empty, the case a download refuses as "no checksum".
    EXPECT_EQ(normalize_checksum(" \t "), "");
}

}  // namespace
}  // namespace tarnwick::updater
