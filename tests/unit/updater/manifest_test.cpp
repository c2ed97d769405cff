/*
 * Pins down how parse_update_manifest accepts and rejects manifest text, and how
 * make_check_response flattens a manifest into the check response for one platform. Parsing is all
 * or nothing: wrong types, missing required keys, duplicate keys, out-of-range sizes and trailing
 * text each reject the whole document. Null stands for absent only on optional keys. The response
 * fills current_version from the build and leaves the download fields empty when the platform has
 * no entry.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace tarnwick::updater {
namespace {

TEST(ParseUpdateManifest, ReadsEveryKeyAndTreatsNullAsAbsent) {
    // The size 18446744073709551615 is the largest 64-bit value and must be accepted. The unknown
    // key "extra" is ignored.
    auto full = parse_update_manifest(R"({"version":"0.2.0","release_date":"2026-12-01","notes":"Fixes",
        "mandatory":true,"windows":{"url":"https://w/x.exe","sha256":"aa","size":5},
        "macos":{"url":"https://m/x.dmg","sha256":"BB","size":18446744073709551615},"extra":[1,2],
        "linux":{"url":"https://l/x.deb","sha256":"cc","size":9}})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->version, "0.2.0");
    EXPECT_EQ(full->release_date, "2026-12-01");
    EXPECT_EQ(full->notes, "Fixes");
    EXPECT_TRUE(full->mandatory);
    ASSERT_TRUE(full->windows);
    EXPECT_EQ(full->windows->url, "https://w/x.exe");
    ASSERT_TRUE(full->macos);
    EXPECT_EQ(full->macos->url, "https://m/x.dmg");
    EXPECT_EQ(full->macos->sha256, "BB");
    EXPECT_EQ(full->macos->size, 18446744073709551615ull);
    ASSERT_TRUE(full->linux_release);
    EXPECT_EQ(full->linux_release->url, "https://l/x.deb");
    EXPECT_EQ(full->linux_release->sha256, "cc");
    EXPECT_EQ(full->linux_release->size, 9u);

    // Null on release_date, notes, windows or linux reads as absent. An omitted mandatory defaults
    // to false, and an omitted size reads as 0.
    auto minimal = parse_update_manifest(
        R"({"version":"1","release_date":null,"notes":null,"windows":null,"linux":null,"macos":{"url":"u","sha256":"s"}})");
    ASSERT_TRUE(minimal) << minimal.error().message();
    EXPECT_FALSE(minimal->release_date);
    EXPECT_FALSE(minimal->notes);
    EXPECT_FALSE(minimal->mandatory);
    EXPECT_FALSE(minimal->windows);
    EXPECT_FALSE(minimal->linux_release);
    ASSERT_TRUE(minimal->macos);
    EXPECT_EQ(minimal->macos->size, 0u);
}

TEST(ParseUpdateManifest, RejectsTheWholeDocument) {
    // Note that "mandatory":null is rejected even though an omitted mandatory is accepted.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        R"("0.2.0")",
        R"({})",                                       // version is required
        R"({"version":null})",                         // null only stands for absent on optional keys
        R"({"version":2})",
        R"({"version":"1","version":"2"})",           // duplicate key
        R"({"version":"1","notes":"a","notes":"b"})",
        R"({"version":"1","release_date":5})",
        R"({"version":"1","notes":["x"]})",
        R"({"version":"1","mandatory":"true"})",
        R"({"version":"1","mandatory":null})",
        R"({"version":"1","macos":"https://m/x.dmg"})",
        R"({"version":"1","macos":{"url":"u"}})",      // sha256 is required
        R"({"version":"1","macos":{"sha256":"s"}})",   // url is required
        R"({"version":"1","macos":{"url":"u","sha256":null}})",
        R"({"version":"1","macos":{"url":"u","sha256":"s","size":-1}})",
        R"({"version":"1","macos":{"url":"u","sha256":"s","size":1.5}})",
        R"({"version":"1","macos":{"url":"u","sha256":"s","size":"10"}})",
        R"({"version":"1","macos":{"url":"u","sha256":"s","size":null}})",
        R"({"version":"1","macos":{"url":"u","sha256":"s","size":18446744073709551616}})",
        R"({"version":"1","macos":{"url":"u","sha256":"s","url":"v"}})",
        R"({"version":"1","windows":{"url":"u"}})",    // the ignored entry must still be well-formed
        R"({"version":"1","linux":{"url":"u"}})",      // the linux entry has the same shape as the macos one
        R"({"version":"1","linux":{"url":"u","sha256":"s","size":-1}})",
        R"({"version":"1","linux":"https://l/x.deb"})",
        R"({"version":"1","linux":{"url":"u","sha256":"s"},"linux":null})",
        R"({"version":"1"} x)",                        // trailing text
        R"({"version":"1"}{})",
    };
    // Every case must fail and must carry a non-empty message for the caller to show.
    for (const char* text : cases) {
        auto parsed = parse_update_manifest(text);
        EXPECT_FALSE(parsed) << text;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message().empty()) << text;
        }
    }
}

TEST(CheckUpdateResponse, FlattensTheManifestInDeclaredKeyOrder) {
    auto newer = parse_update_manifest(
        R"({"version":"0.1.5","release_date":"Dec 1","notes":"Line 1\nLine \"2\"","mandatory":true,
            "macos":{"url":"https://m/Tarnwick.dmg","sha256":"ABC"}})");
    ASSERT_TRUE(newer);
    // current_version comes from CURRENT_VERSION (0.1.4). The newline and quotes in the notes come
    // back escaped inside the JSON string.
    EXPECT_EQ(to_json(make_check_response(*newer, "macos")),
              R"({"update_available":true,"current_version":"0.1.4","latest_version":"0.1.5",)"
              R"("release_date":"Dec 1","release_notes":"Line 1\nLine \"2\"",)"
              R"("download_url":"https://m/Tarnwick.dmg","sha256":"ABC","mandatory":true})");

    // No macOS entry is no failure: the page then offers no download.
    auto same = parse_update_manifest(R"({"version":"v0.1.4","windows":{"url":"w","sha256":"s"}})");
    ASSERT_TRUE(same);
    EXPECT_EQ(to_json(make_check_response(*same, "macos")),
              R"({"update_available":false,"current_version":"0.1.4","latest_version":"v0.1.4",)"
              R"("release_date":"","release_notes":"","download_url":"","sha256":"","mandatory":false})");

    // Each platform reads its own entry and never the other's: a disk image is no use on Linux, nor a package on
    // macOS.
    auto both = parse_update_manifest(R"({"version":"0.2.0","macos":{"url":"https://m/T.dmg","sha256":"aa"},
        "linux":{"url":"https://l/t.deb","sha256":"bb"}})");
    auto mac_only = parse_update_manifest(R"({"version":"0.2.0","macos":{"url":"https://m/T.dmg","sha256":"aa"}})");
    auto linux_only = parse_update_manifest(R"({"version":"0.2.0","linux":{"url":"https://l/t.deb","sha256":"bb"}})");
    ASSERT_TRUE(both && mac_only && linux_only);
    // These are references into the three parsed manifests, which outlive the loop.
    const struct {
        const UpdateManifest& manifest;
        const char* os;
        const char* url;
        const char* sha256;
    } cases[] = {
        {*both, "macos", "https://m/T.dmg", "aa"},  {*both, "linux", "https://l/t.deb", "bb"},
        {*mac_only, "linux", "", ""},               {*linux_only, "macos", "", ""},
        {*linux_only, "linux", "https://l/t.deb", "bb"},
    };
    for (const auto& c : cases) {
        const auto response = make_check_response(c.manifest, c.os);
        EXPECT_EQ(response.download_url, c.url) << c.os;
        EXPECT_EQ(response.sha256, c.sha256) << c.os;
        // Version 0.2.0 is newer than 0.1.4, so the flag is set even when the platform has no
        // download to offer.
        EXPECT_TRUE(response.update_available);
    }
}

}  // namespace
}  // namespace tarnwick::updater
