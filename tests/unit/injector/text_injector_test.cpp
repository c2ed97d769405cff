#include "injector/text_injector.h"
#include "support/fake_platform.h"
#include "hotkey/key_codes.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tarnwick::injector {
namespace {

using std::chrono::milliseconds;
using testing::fake_paste;

class TextInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_paste().reset();
        pauses_.clear();
        saved_ = TextInjector::pause_function();
        saved_delay_ = TextInjector::restore_delay();
        TextInjector::pause_function() = [this](milliseconds d) {
            pauses_.push_back(d.count());
            {
                std::lock_guard lock(fake_paste().mutex);
                fake_paste().log.push_back("pause:" + std::to_string(d.count()));
            }
            if (d.count() == 150 && during_last_pause_) during_last_pause_();
        };
    }
    void TearDown() override {
        TextInjector::pause_function() = saved_;
        TextInjector::restore_delay() = saved_delay_;
    }

    std::vector<long> pauses_;
    std::function<void(milliseconds)> saved_;
    milliseconds saved_delay_{};
    std::function<void()> during_last_pause_;  // runs in the wait after the paste keys
};

using platform::ClipboardFormat;

const std::vector<ClipboardFormat> kCopiedText = {
    {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "copied"}};
// An image with its own name for the same bytes and a text form, as image editors offer it.
const std::vector<ClipboardFormat> kCopiedImage = {
    {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    {"image/x-icon-list", "ATOM", 32, std::string(16, '\x07')},
    {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "picture.png"},
};

std::vector<std::string> without_pauses_and_keys(const std::vector<std::string>& log) {
    std::vector<std::string> kept;
    for (const auto& line : log) {
        if (!line.starts_with("pause:") && !line.starts_with("key:")) kept.push_back(line);
    }
    return kept;
}

TEST_F(TextInjectorTest, ClipboardThenKeysWithTheExactSchedule) {
    ASSERT_TRUE(TextInjector::paste_text("  Hello مرحبا 👋 "));
    const std::vector<std::string> expected = {
        "clipboard:  Hello مرحبا 👋 ",  // exactly as given, blanks kept
        "pause:75",
        "key:55:down:100000", "pause:25",
        "key:9:down:100000",  "pause:35",
        "key:9:up:100000",    "pause:45",
        "key:55:up:0",        // the final key-up carries no modifier flags
        "pause:150",
    };
    EXPECT_EQ(fake_paste().snapshot(), expected);
}

TEST_F(TextInjectorTest, BlankTextTouchesNothing) {
    fake_paste().clipboard = "previous";
    ASSERT_TRUE(TextInjector::paste_text("  \n"));
    EXPECT_TRUE(fake_paste().snapshot().empty());
    EXPECT_EQ(fake_paste().clipboard, "previous");
}

TEST_F(TextInjectorTest, ClipboardFailuresCarryTheirOuterMessage) {
    fake_paste().clipboard_open_error = "no display";
    auto opened = TextInjector::paste_text("text");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error.message(), "Failed to initialize system clipboard");
    EXPECT_EQ(opened.error().error.debug(), "Failed to initialize system clipboard: no display");
    EXPECT_FALSE(opened.error().text_on_clipboard);

    fake_paste().reset();
    fake_paste().clipboard_write_error = "refused";
    auto written = TextInjector::paste_text("text");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error.message(), "Failed to write to clipboard");
    EXPECT_FALSE(written.error().text_on_clipboard);
    EXPECT_TRUE(fake_paste().snapshot().empty());  // no keys after a failed clipboard write
}

// Without synthetic keys (no XTest, no permission to post events) nothing reaches the focused window: that is a
// failure the user must hear of, with the text left on the clipboard for a paste by hand.
TEST_F(TextInjectorTest, WithoutKeyEventsItFailsWithTheTextOnTheClipboard) {
    fake_paste().key_events_available = false;
    auto pasted = TextInjector::paste_text("x");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().error.debug(), "Failed to post the paste keys: synthetic key events are unavailable");
    EXPECT_TRUE(pasted.error().text_on_clipboard);
    EXPECT_EQ(fake_paste().clipboard, "x");
}

TEST_F(TextInjectorTest, KeysThatCannotBePostedFailThePasteAfterTheWholeSequence) {
    fake_paste().refuse_key_events = 1;  // the Command key-down is refused; the others go through
    auto pasted = TextInjector::paste_text("نص");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().error.debug(), "Failed to post the paste keys: the system refused a key event");
    EXPECT_TRUE(pasted.error().text_on_clipboard);
    // Every step is still attempted (a pressed modifier must be released) and the schedule is unchanged.
    const auto log = fake_paste().snapshot();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("key:"); }), 4);
    EXPECT_EQ(pauses_, (std::vector<long>{75, 25, 35, 45}));
    EXPECT_EQ(fake_paste().clipboard, "نص");
}

// With the setting on, what the clipboard held (every format, bytes as they were) is read before the dictation goes
// on it and put back after the paste keys; with it off nothing is read and the dictation stays.
TEST_F(TextInjectorTest, ThePreviousContentComesBackOnlyWhenAskedFor) {
    struct Case {
        const char* name;
        std::vector<ClipboardFormat> before;
        ClipboardAfterPaste after;
        std::vector<std::string> expected_log;
        std::vector<ClipboardFormat> expected_after;
    };
    const std::vector<ClipboardFormat> dictation = {
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "dictated"}};
    const std::vector<Case> cases = {
        {"text kept", kCopiedText, ClipboardAfterPaste::RestorePrevious, {"read", "clipboard:dictated", "restored"},
         kCopiedText},
        {"image kept", kCopiedImage, ClipboardAfterPaste::RestorePrevious,
         {"read", "clipboard:dictated", "restored"}, kCopiedImage},
        {"nothing before: the dictation stays", {}, ClipboardAfterPaste::RestorePrevious,
         {"read", "clipboard:dictated"}, dictation},
        {"setting off: the dictation stays", kCopiedImage, ClipboardAfterPaste::KeepText, {"clipboard:dictated"},
         dictation},
    };
    TextInjector::restore_delay() = milliseconds(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_paste().reset();
        if (!c.before.empty()) fake_paste().set_by_another_program(c.before);
        ASSERT_TRUE(TextInjector::paste_text("dictated", c.after));
        TextInjector::wait_for_restore();
        EXPECT_EQ(without_pauses_and_keys(fake_paste().snapshot()), c.expected_log);
        EXPECT_EQ(fake_paste().formats, c.expected_after);
    }
}

// The restore waits its delay, off the pasting thread: the paste returns with the dictation still on the clipboard.
TEST_F(TextInjectorTest, TheRestoreWaitsItsDelayWithoutHoldingThePaste) {
    TextInjector::restore_delay() = std::chrono::hours(1);
    fake_paste().set_by_another_program(kCopiedText);
    ASSERT_TRUE(TextInjector::paste_text("dictated", ClipboardAfterPaste::RestorePrevious));
    EXPECT_EQ(fake_paste().clipboard, "dictated");
    EXPECT_EQ(fake_paste().snapshot().back(), "pause:150");  // the paste's own last wait, and no restore yet

    // A paste with the setting off meanwhile puts the first one's content back before it sets its own text.
    ASSERT_TRUE(TextInjector::paste_text("second", ClipboardAfterPaste::KeepText));
    EXPECT_EQ(without_pauses_and_keys(fake_paste().snapshot()),
              (std::vector<std::string>{"read", "clipboard:dictated", "restored", "clipboard:second"}));
    EXPECT_EQ(fake_paste().clipboard, "second");
}

// A second dictation inside the first one's delay: the user's content, not the first dictation, is what the second
// paste reads and finally puts back.
TEST_F(TextInjectorTest, QuickSuccessiveDictationsKeepTheUsersContent) {
    TextInjector::restore_delay() = std::chrono::hours(1);
    fake_paste().set_by_another_program(kCopiedImage);
    ASSERT_TRUE(TextInjector::paste_text("first", ClipboardAfterPaste::RestorePrevious));
    TextInjector::restore_delay() = milliseconds(0);
    ASSERT_TRUE(TextInjector::paste_text("second", ClipboardAfterPaste::RestorePrevious));
    TextInjector::wait_for_restore();
    EXPECT_EQ(without_pauses_and_keys(fake_paste().snapshot()),
              (std::vector<std::string>{"read", "clipboard:first", "restored",  // the first paste's restore runs
                                        "read", "clipboard:second", "restored"}));
    EXPECT_EQ(fake_paste().formats, kCopiedImage);
}

// Content another program put on the clipboard after the paste is newer than ours: it is never overwritten.
TEST_F(TextInjectorTest, ContentCopiedAfterThePasteIsNeverOverwritten) {
    const std::vector<ClipboardFormat> newer = {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "newer"}};
    during_last_pause_ = [&] { fake_paste().set_by_another_program(newer); };
    TextInjector::restore_delay() = milliseconds(0);
    fake_paste().set_by_another_program(kCopiedImage);
    ASSERT_TRUE(TextInjector::paste_text("dictated", ClipboardAfterPaste::RestorePrevious));
    TextInjector::wait_for_restore();
    EXPECT_EQ(without_pauses_and_keys(fake_paste().snapshot()),
              (std::vector<std::string>{"read", "clipboard:dictated", "not restored"}));
    EXPECT_EQ(fake_paste().formats, newer);
}

// When the keys fail the user pastes by hand, so the dictation must stay; a clipboard that cannot be read does not
// stop the paste, it only means there is nothing to put back.
TEST_F(TextInjectorTest, NoRestoreAfterAFailedPasteOrAnUnreadableClipboard) {
    TextInjector::restore_delay() = milliseconds(0);
    fake_paste().set_by_another_program(kCopiedText);
    fake_paste().refuse_key_events = 1;
    ASSERT_FALSE(TextInjector::paste_text("by hand", ClipboardAfterPaste::RestorePrevious));
    TextInjector::wait_for_restore();
    EXPECT_EQ(fake_paste().clipboard, "by hand");

    fake_paste().reset();
    fake_paste().set_by_another_program(kCopiedText);
    fake_paste().clipboard_read_error = "owner did not answer";
    ASSERT_TRUE(TextInjector::paste_text("dictated", ClipboardAfterPaste::RestorePrevious));
    TextInjector::wait_for_restore();
    EXPECT_EQ(without_pauses_and_keys(fake_paste().snapshot()),
              (std::vector<std::string>{"read", "clipboard:dictated"}));
    EXPECT_EQ(fake_paste().clipboard, "dictated");
}

}  // namespace
}  // namespace tarnwick::injector
