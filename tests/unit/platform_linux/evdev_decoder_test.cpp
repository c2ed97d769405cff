// The keyboard-device decoder fed with input_event records through pipes and files, as the kernel hands them out:
// the events it reports, and whole holds, locks and cancels through the real hotkey state machine.
#include "platform/linux/wayland/evdev_decoder.h"

#include "hotkey/hotkey_manager.h"
#include "unit/hotkey/hotkey_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarnwick::platform::wayland {
namespace {

using hotkey::HotkeyEvent;
using namespace std::chrono_literals;

// Value-initialising the record leaves its timestamp zero, so each record differs only in type,
// code and value, which is all the cases vary.
input_event record(unsigned short type, unsigned short code, int value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}
// For EV_KEY records, value 1 is a press, 0 a release and 2 an autorepeat, as the kernel reports
// them.
input_event key(unsigned short code, int value) { return record(EV_KEY, code, value); }
// SYN_REPORT closes a batch of records; SYN_DROPPED tells the reader that the kernel's buffer
// overran and records were lost.
input_event report() { return record(EV_SYN, SYN_REPORT, 0); }
input_event dropped() { return record(EV_SYN, SYN_DROPPED, 0); }

// Every event the decoder reports, as text.
struct Recorder {
    // One line per callback, in the order the decoder makes them, so a case can compare the whole
    // sequence at once.
    std::vector<std::string> lines;
    // Both key handlers answer false for every key; only the text they append is checked.
    KeyEventSink sink() {
        KeyEventSink s;
        s.key_down = [this](std::uint16_t code, std::uint64_t flags) {
            lines.push_back("down " + std::to_string(code) + " flags " + hex(flags));
            return false;
        };
        s.key_up = [this](std::uint16_t code) {
            lines.push_back("up " + std::to_string(code));
            return false;
        };
        s.flags_changed = [this](std::uint64_t flags) { lines.push_back("flags " + hex(flags)); };
        return s;
    }
    // Lowercase hex with a 0x prefix and no padding, so zero prints as "0x0", the form the
    // expected lines use.
    static std::string hex(std::uint64_t v) {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
        return text;
    }
};

// One table row: the raw record stream as the kernel would deliver it, the state the device
// reports if it is asked again, and the lines that must come out.
struct DecodeCase {
    const char* name;
    std::vector<input_event> records;
    std::vector<unsigned> down_after_drop;  // what EVIOCGKEY answers after SYN_DROPPED
    std::vector<std::string> expected;      // the file ends: the device is gone, what it held is released
};

// Writes `records` to a file and reads them back through the same reader the devices use.
std::vector<std::string> decode_file(const DecodeCase& c, int* rereads) {
    // mkstemp replaces the six X's in place and opens a new file, so parallel runs get distinct
    // paths.
    char path[] = "/tmp/evdev_records_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    // The records go out as their raw bytes, back to back, which is exactly the layout the reader
    // expects from a device.
    const auto bytes = c.records.size() * sizeof(input_event);
    EXPECT_EQ(::write(fd, c.records.data(), bytes), static_cast<ssize_t>(bytes));
    ::lseek(fd, 0, SEEK_SET);
    Recorder recorder;
    EvdevKeyboards keyboards(recorder.sink());
    // The device id 7 must match the one passed to read_device_records below; the empty bit set
    // means no key is down when the device opens.
    keyboards.device_added(7, {});
    // Counts its calls and answers with the keys listed in down_after_drop; the loop below checks
    // it runs once when a case expects a reread and never otherwise.
    const KeyStateReader reread = [&] {
        ++*rereads;
        LinuxKeyBits down;
        for (unsigned code : c.down_after_drop) down[code] = true;
        return std::optional<LinuxKeyBits>(down);
    };
    // A regular file ends in end-of-file, which the reader reports as Gone; a pipe that is merely
    // empty gives Drained instead, as device_sends shows.
    EXPECT_EQ(read_device_records(fd, 7, keyboards, reread), ReadOutcome::Gone);
    ::close(fd);
    ::unlink(path);
    // After Gone, whatever the case left held must be released, leaving no key down and no flags.
    EXPECT_FALSE(keyboards.is_key_down(hotkey::key::RightControl));
    EXPECT_EQ(keyboards.current_flags(), 0u);
    return recorder.lines;
}

// In the SYN_DROPPED case, the Escape press after the drop is never reported as a record: the
// reread answers "Escape down" and nothing else, so Right Ctrl's flags clear and Escape's press
// comes from the reread state. The codes in the expected lines are the canonical ones, not the
// kernel's KEY_ values.
TEST(EvdevDecoder, RecordsBecomeCanonicalKeyEvents) {
    const std::vector<DecodeCase> cases = {
        {"Right Ctrl stands in for Fn and reports flags only",
         {key(KEY_RIGHTCTRL, 1), report(), key(KEY_RIGHTCTRL, 0), report()},
         {},
         {"flags 0x840000", "flags 0x0"}},
        {"Space under the hold key carries its flags",
         {key(KEY_RIGHTCTRL, 1), report(), key(KEY_SPACE, 1), report(), key(KEY_SPACE, 0), key(KEY_RIGHTCTRL, 0)},
         {},
         {"flags 0x840000", "down 49 flags 0x840000", "up 49", "flags 0x0"}},
        {"repeats (value 2) are no presses",
         {key(KEY_D, 1), key(KEY_D, 2), key(KEY_D, 2), report(), key(KEY_D, 0)},
         {},
         {"down 2 flags 0x0", "up 2"}},
        {"right Alt and right Meta set their device bits, keypad keys NumericPad",
         {key(KEY_RIGHTALT, 1), key(KEY_RIGHTALT, 0), key(KEY_RIGHTMETA, 1), key(KEY_RIGHTMETA, 0),
          key(KEY_KP5, 1), key(KEY_KP5, 0)},
         {},
         {"flags 0x80040", "flags 0x0", "flags 0x100010", "flags 0x0", "down 87 flags 0x200000", "up 87"}},
        {"keys without a canonical name are not reported",
         {key(KEY_VOLUMEUP, 1), key(KEY_VOLUMEUP, 0), key(BTN_LEFT, 1), key(BTN_LEFT, 0)},
         {},
         {}},
        {"after SYN_DROPPED the device's state replaces the lost records",
         {key(KEY_RIGHTCTRL, 1), report(), dropped(), key(KEY_ESC, 1), report(), key(KEY_D, 1), report()},
         {KEY_ESC},
         {"flags 0x840000", "flags 0x0", "down 53 flags 0x0", "down 2 flags 0x0", "up 53", "up 2"}},
        {"a device gone mid-hold releases what it held",
         {key(KEY_RIGHTCTRL, 1), report(), key(KEY_A, 1), report()},
         {},
         {"flags 0x840000", "down 0 flags 0x840000", "up 0", "flags 0x0"}},
    };
    // Each case gets a fresh file, recorder and decoder, so state from one case never leaks into
    // the next.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        int rereads = 0;
        EXPECT_EQ(decode_file(c, &rereads), c.expected);
        // No case sends SYN_DROPPED without naming keys for the reread, so an empty list stands
        // for "no reread expected".
        EXPECT_EQ(rereads, c.down_after_drop.empty() ? 0 : 1);
    }
}

// Shift stays down while any device still holds it: removing device 1 changes nothing visible, and
// only device 2's release clears the flags. That gives exactly two flag lines, with none for the
// second press or for the removal.
TEST(EvdevDecoder, TwoKeyboardsHoldingOneKeyReleaseItWithTheLast) {
    Recorder recorder;
    EvdevKeyboards keyboards(recorder.sink());
    keyboards.feed(1, key(KEY_LEFTSHIFT, 1), {});
    keyboards.feed(2, key(KEY_LEFTSHIFT, 1), {});
    keyboards.device_removed(1);
    EXPECT_TRUE(keyboards.is_key_down(hotkey::key::Shift));
    keyboards.feed(2, key(KEY_LEFTSHIFT, 0), {});
    EXPECT_FALSE(keyboards.is_key_down(hotkey::key::Shift));
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"flags 0x20000", "flags 0x0"}));
}

// Bits handed to device_added are taken as state: is_key_down and the flags reflect them, but no
// callback fires, so the recorder stays empty.
TEST(EvdevDecoder, KeysDownWhenADeviceOpensAreStateNotPresses) {
    Recorder recorder;
    EvdevKeyboards keyboards(recorder.sink());
    LinuxKeyBits down;
    down[KEY_RIGHTCTRL] = true;
    keyboards.device_added(3, down);
    EXPECT_TRUE(keyboards.is_key_down(hotkey::key::RightControl));
    EXPECT_EQ(keyboards.current_flags(), hotkey::flag::Control | hotkey::flag::SecondaryFn);
    EXPECT_TRUE(recorder.lines.empty());
}

// The decoder as the key source of the real state machine, fed through a non-blocking pipe while a fake clock runs
// the watchdog.
class DecoderKeySource final : public KeySource {
public:
    // Every query is answered from the decoder's state. The sink passed to start_events is
    // dropped, because the fixture wires the decoder to the handler's sink directly.
    explicit DecoderKeySource(EvdevKeyboards& keyboards) : keyboards_(keyboards) {}
    bool start_events(KeyEventSink) override { return true; }
    bool is_key_down(std::uint16_t code) override { return keyboards_.is_key_down(code); }
    std::uint64_t current_flags() override { return keyboards_.current_flags(); }
    void set_swallowed_keys(std::vector<std::uint16_t>) override {}
    bool post_key_up(std::uint16_t) override { return false; }

private:
    // A reference only: the fixture owns the decoder, and it must outlive this source.
    EvdevKeyboards& keyboards_;
};

class EvdevStateMachine : public hotkey::test::HotkeyTest {
protected:
    // The pipe must exist before device_added, because its read end doubles as the device id, and
    // the sink must be set before any record is fed.
    void SetUp() override {
        HotkeyTest::SetUp();
        // Non-blocking, so a read on an emptied pipe returns at once and the reader reports
        // Drained instead of waiting.
        ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        keyboards_.set_sink(hotkey::handler_sink());
        keyboards_.device_added(fds_[0], {});
        hotkey::set_key_source(std::make_shared<DecoderKeySource>(keyboards_));
    }
    // device_unplugged may already have closed the write end and set it to -1; the check avoids
    // closing it twice.
    void TearDown() override {
        if (fds_[1] >= 0) ::close(fds_[1]);
        ::close(fds_[0]);
        HotkeyTest::TearDown();
    }

    // Writes the records as the device would and lets the decoder read what is there.
    void device_sends(std::vector<input_event> records) {
        // Every write ends with SYN_REPORT, so each call is one complete batch as a device would
        // send it.
        records.push_back(report());
        const auto bytes = records.size() * sizeof(input_event);
        ASSERT_EQ(::write(fds_[1], records.data(), bytes), static_cast<ssize_t>(bytes));
        // The device id passed is the read end, matching device_added in SetUp; no reread callback
        // is given because no record here is SYN_DROPPED.
        EXPECT_EQ(read_device_records(fds_[0], fds_[0], keyboards_, {}), ReadOutcome::Drained);
    }
    void device_unplugged() {
        ::close(fds_[1]);
        fds_[1] = -1;
        EXPECT_EQ(read_device_records(fds_[0], fds_[0], keyboards_, {}), ReadOutcome::Gone);
    }

    EvdevKeyboards keyboards_;
    int fds_[2] = {-1, -1};
};

// Each events() check lists only what happened since the previous check, so every phase is
// compared on its own. Each hold lasts 400 ms, longer than the 300 ms watchdog.
TEST_F(EvdevStateMachine, HoldLockCancelAndUnplugDriveDictations) {
    watchdog(300ms);
    // Hold, then release: a dictation.
    device_sends({key(KEY_RIGHTCTRL, 1)});
    run_for(400ms);
    device_sends({key(KEY_RIGHTCTRL, 0)});
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop}));
    // Cleared between phases so the next hold begins from a state with no transcription running.
    hotkey::IS_TRANSCRIBING.store(false);

    // Space while holding locks hands-free, and the hold key's release does not stop it.
    device_sends({key(KEY_RIGHTCTRL, 1)});
    run_for(400ms);
    device_sends({key(KEY_SPACE, 1)});
    // Space's release and the hold key's release arrive in one batch; the hands-free lock must
    // survive both.
    device_sends({key(KEY_SPACE, 0), key(KEY_RIGHTCTRL, 0)});
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Lock}));

    // Escape cancels the locked recording.
    device_sends({key(KEY_ESC, 1)});
    device_sends({key(KEY_ESC, 0)});
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Cancel}));

    // The keyboard is unplugged while the hold key is down: that is its release.
    device_sends({key(KEY_RIGHTCTRL, 1)});
    run_for(400ms);
    // The unplug comes while Right Ctrl is still down, and it must produce the same Stop that a
    // release would.
    device_unplugged();
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop}));
}

TEST_F(EvdevStateMachine, CombinationKeyNeedsBothKeys) {
    // With these settings, Left Ctrl alone for 400 ms starts nothing; the start waits until D
    // joins it, and the release of both stops it.
    hotkey::ENABLE_MACOS_COMBOS.store(true);
    hotkey::set_hotkey_config("ctrl", "ctrl", "d");
    watchdog(300ms);
    device_sends({key(KEY_LEFTCTRL, 1)});
    run_for(400ms);
    EXPECT_TRUE(events().empty());
    device_sends({key(KEY_D, 1)});
    run_for(200ms);
    device_sends({key(KEY_D, 0), key(KEY_LEFTCTRL, 0)});
    run_for(300ms);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop}));
}

}  // namespace
}  // namespace tarnwick::platform::wayland
