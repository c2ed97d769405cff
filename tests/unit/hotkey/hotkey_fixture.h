// Shared fixture of the hotkey tests: a fake keyboard, a fake clock, a fresh state machine and a capture of the
// module's log lines.
#pragma once

#include "hotkey/hotkey_config.h"
#include "hotkey/hotkey_state.h"
#include "hotkey/key_state.h"
#include "hotkey/watchdog.h"
#include "runtime/logging.h"
#include "support/fake_key_source.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::hotkey::test {

using namespace std::chrono_literals;

inline Instant& fake_time() {
    static Instant t;
    return t;
}
inline Instant fake_now() { return fake_time(); }

class HotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_hotkey_state();
        keys = testing::fake_key_source();
        keys->reset();
        set_key_source(keys);
        fake_time() = Instant{} + 1000h;
        set_clock(&fake_now);
        ENABLE_MACOS_COMBOS.store(false);
        set_hotkey_config("fn", "fn", "none");
        auto channel = runtime::make_unbounded_channel<HotkeyEvent>();
        sender = channel.first;
        receiver.emplace(std::move(channel.second));
        set_event_sender(sender);
        log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_stream);
        log_sink->set_pattern("%v");
        runtime::logger("tarnwick_engine::hotkey")->sinks().push_back(log_sink);
    }

    void TearDown() override {
        all_events();
        expect_arms_paired();
        auto& sinks = runtime::logger("tarnwick_engine::hotkey")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink), sinks.end());
        reset_hotkey_state();
        set_clock(nullptr);
        set_key_source(nullptr);
    }

    // A watchdog with its own copy of the sender and the given hold threshold, primed like the listener does it.
    Watchdog& watchdog(std::chrono::milliseconds threshold = 300ms) {
        if (!watchdog_) {
            set_hold_threshold(threshold);
            watchdog_.emplace(sender);
            watchdog_->prime();
        }
        return *watchdog_;
    }

    // The flag word changes: the key source reports it and the event handler sees it.
    void flags_event(KeyFlags flags) {
        keys->set_flags(flags);
        tarnwick_handle_flags_changed(flags);
    }

    // Lets `duration` pass in watchdog periods, one tick per period.
    void run_for(std::chrono::milliseconds duration) {
        auto& dog = watchdog();
        for (auto elapsed = 0ms; elapsed + kWatchdogPeriod <= duration; elapsed += kWatchdogPeriod) {
            fake_time() += kWatchdogPeriod;
            dog.tick();
        }
    }

    // One watchdog tick at exactly `at`.
    void tick_at(Instant at) {
        fake_time() = at;
        watchdog().tick();
    }

    // The dictation commands sent since the last look (Start, Stop, Cancel, Lock), without the Arm and Disarm around
    // a pending press; all_events() keeps those. Both drain the channel.
    std::vector<HotkeyEvent> events() {
        std::vector<HotkeyEvent> out;
        for (HotkeyEvent event : all_events()) {
            if (event != HotkeyEvent::Arm && event != HotkeyEvent::Disarm) out.push_back(event);
        }
        return out;
    }
    std::vector<HotkeyEvent> all_events() {
        std::vector<HotkeyEvent> out;
        while (receiver) {
            auto event = receiver->try_recv();
            if (!event) break;
            out.push_back(*event);
        }
        sent.insert(sent.end(), out.begin(), out.end());
        return out;
    }

    // Checked after every test on everything it sent: each Arm is ended by exactly one Disarm or Start before the
    // next Arm, no Disarm comes without an Arm open, and IS_ARMED tells whether one is open at the end.
    void expect_arms_paired() {
        bool armed = false;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const HotkeyEvent event = sent[i];
            if (event == HotkeyEvent::Arm) {
                EXPECT_FALSE(armed) << "a second Arm at " << i;
                armed = true;
            } else if (event == HotkeyEvent::Disarm) {
                EXPECT_TRUE(armed) << "a Disarm without an Arm at " << i;
                armed = false;
            } else if (event == HotkeyEvent::Start) {
                armed = false;  // takes an open Arm over; a threshold within the arm delay starts without one
            }
        }
        if (receiver) {
            EXPECT_EQ(IS_ARMED.load(), armed);
        }
    }

    std::string log_text() { return log_stream.str(); }
    std::size_t log_count(const std::string& needle) {
        const std::string text = log_text();
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }

    std::shared_ptr<testing::FakeKeySource> keys;
    HotkeySender sender;
    std::optional<runtime::UnboundedReceiver<HotkeyEvent>> receiver;
    std::vector<HotkeyEvent> sent;  // every command taken from the channel, in order
    std::ostringstream log_stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink;

private:
    std::optional<Watchdog> watchdog_;
};

inline constexpr KeyFlags kFn = flag::SecondaryFn;

}  // namespace tarnwick::hotkey::test
