// Hold-key commands (the command line, the desktop's shortcuts) through the key layer over a fake keyboard, judged by
// the real state machine and watchdog.
#include "hotkey/hotkey_manager.h"
#include "hotkey/virtual_keys.h"
#include "unit/hotkey/hotkey_fixture.h"

namespace tarnwick::hotkey::test {
namespace {

TEST(HotkeyCommandWords, OnlyTheFourWordsParse) {
    for (HotkeyCommand command :
         {HotkeyCommand::Press, HotkeyCommand::Release, HotkeyCommand::Toggle, HotkeyCommand::Cancel}) {
        EXPECT_EQ(parse_hotkey_command(hotkey_command_name(command)), command);
    }
    for (const char* word : {"", "PRESS", "hold", "press ", "down"}) EXPECT_FALSE(parse_hotkey_command(word)) << word;
}

class VirtualKeysTest : public HotkeyTest {
protected:
    void SetUp() override {
        HotkeyTest::SetUp();
        layer = std::make_shared<VirtualKeyLayer>(keys);
        set_key_source(layer);
        layer->start_events(handler_sink());
    }
    void TearDown() override {
        layer->wait_idle();
        set_key_source(keys);
        layer.reset();
        HotkeyTest::TearDown();
    }
    void command(HotkeyCommand c) {
        layer->run(c);
        layer->wait_idle();
    }

    std::shared_ptr<VirtualKeyLayer> layer;
};

TEST_F(VirtualKeysTest, PressAndReleaseHoldThePresetKeyLikeAKeyboard) {
    watchdog(300ms);
    command(HotkeyCommand::Press);
    EXPECT_TRUE(layer->is_key_down(key::Function));
    EXPECT_EQ(layer->current_flags(), kFn);
    run_for(400ms);
    command(HotkeyCommand::Release);
    EXPECT_FALSE(layer->is_key_down(key::Function));
    EXPECT_EQ(layer->current_flags(), 0u);
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop}));
}

TEST_F(VirtualKeysTest, KeyboardFlagsAndCommandFlagsAdd) {
    keys->set_flags(flag::Shift);
    command(HotkeyCommand::Press);
    EXPECT_EQ(layer->current_flags(), kFn | flag::Shift);
    command(HotkeyCommand::Press);  // a second press while held changes nothing
    command(HotkeyCommand::Release);
    EXPECT_EQ(layer->current_flags(), flag::Shift);
    command(HotkeyCommand::Release);  // nor does a release of nothing
    EXPECT_EQ(layer->current_flags(), flag::Shift);
}

TEST_F(VirtualKeysTest, CancelDiscardsTheRecordingAndLetsGo) {
    watchdog(300ms);
    command(HotkeyCommand::Press);
    run_for(400ms);
    command(HotkeyCommand::Cancel);
    EXPECT_FALSE(layer->is_key_down(key::Function));
    EXPECT_FALSE(layer->is_key_down(key::Escape));
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Cancel}));
}

TEST_F(VirtualKeysTest, TheCombinationKeyIsHeldWithThePreset) {
    ENABLE_MACOS_COMBOS.store(true);
    set_hotkey_config("ctrl", "ctrl", "d");
    watchdog(300ms);
    command(HotkeyCommand::Press);
    EXPECT_TRUE(layer->is_key_down(2));
    EXPECT_EQ(layer->current_flags(), flag::Control);
    run_for(200ms);
    command(HotkeyCommand::Release);
    EXPECT_FALSE(layer->is_key_down(2));
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop}));
}

}  // namespace
}  // namespace tarnwick::hotkey::test
