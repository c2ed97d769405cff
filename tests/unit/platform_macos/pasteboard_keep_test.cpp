// "Keep my clipboard" on macOS reads only cheap pasteboard types, and nothing at all when an item carries a promise
// or has nothing cheap (a partial restore would lose what was copied as surely as none, and read more).
#include "platform/macos/pasteboard_keep.h"

#include <gtest/gtest.h>

namespace tarnwick::platform::macos {
namespace {

using Items = std::vector<std::vector<std::string>>;

TEST(PasteboardKeep, ReadsOnlyCheapTypesAndNothingForPromisesOrImages) {
    const struct {
        const char* name;
        Items pasteboard;
        Items expected;
    } cases[] = {
        {"empty pasteboard", {}, {}},
        {"text copied from a browser: its web archive is left unread",
         {{"public.html", "com.apple.webarchive", "public.utf8-plain-text", "public.rtf"}},
         {{"public.html", "public.utf8-plain-text", "public.rtf"}}},
        {"two files from the Finder: their URLs, not their icons",
         {{"public.file-url", "com.apple.icns", "public.utf8-plain-text"}, {"public.file-url", "com.apple.icns"}},
         {{"public.file-url", "public.utf8-plain-text"}, {"public.file-url"}}},
        {"a password, still marked concealed when it comes back",
         {{"public.utf8-plain-text", "org.nspasteboard.ConcealedType"}},
         {{"public.utf8-plain-text", "org.nspasteboard.ConcealedType"}}},
        {"an image alone: nothing cheap, nothing read", {{"public.tiff", "public.png"}}, {}},
        {"a file promise beside plain text: its item is never read",
         {{"com.apple.pasteboard.promised-file-url", "com.apple.pasteboard.promised-file-content-type",
           "public.utf8-plain-text"}},
         {}},
        {"a promised file among ordinary items spoils the whole restore",
         {{"public.utf8-plain-text"}, {"com.apple.NSFilePromiseItemMetaData", "public.url"}},
         {}},
        {"the old files-promise type", {{"Apple files promise pasteboard type", "public.file-url"}}, {}},
        {"one image among text items", {{"public.utf8-plain-text"}, {"public.png"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(types_to_keep(c.pasteboard), c.expected);
    }
}

TEST(PasteboardKeep, NamesAreComparedExactly) {
    EXPECT_TRUE(is_cheap_type("public.utf8-plain-text"));
    EXPECT_FALSE(is_cheap_type("public.utf8-plain-text "));
    EXPECT_FALSE(is_cheap_type("PUBLIC.HTML"));
    EXPECT_FALSE(is_cheap_type("public.utf16-plain-text"));
    EXPECT_TRUE(is_promise_type("com.apple.pasteboard.promised-suggested-file-name"));
    EXPECT_FALSE(is_promise_type("com.apple.pasteboard.promise"));
}

}  // namespace
}  // namespace tarnwick::platform::macos
