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
        TextInjector::pause_function() = [this](milliseconds d) {
            pauses_.push_back(d.count());
            std::lock_guard lock(fake_paste().mutex);
            fake_paste().log.push_back("pause:" + std::to_string(d.count()));
        };
    }
    void TearDown() override { TextInjector::pause_function() = saved_; }

    std::vector<long> pauses_;
    std::function<void(milliseconds)> saved_;
};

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

}  // namespace
}  // namespace tarnwick::injector
