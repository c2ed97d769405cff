#include "injector/text_injector.h"

#include "hotkey/key_codes.h"
#include "platform/paste.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <thread>

namespace tarnwick::injector {

namespace {

using std::chrono::milliseconds;

namespace key = hotkey::key;
namespace flag = hotkey::flag;

struct KeyStep {
    std::uint16_t key_code;
    bool key_down;
    std::uint64_t flags;
    milliseconds pause_after;
};

// Command down, V down, V up, Command up. The last event carries no flags, so a modifier the user still holds is
// not left pressed in the target application's view.
constexpr KeyStep kPasteSequence[] = {
    {key::Command, true, flag::Command, milliseconds(25)},
    {key::V, true, flag::Command, milliseconds(35)},
    {key::V, false, flag::Command, milliseconds(25)},
    {key::Command, false, 0, milliseconds(0)},
};

void pause(milliseconds duration) {
    if (duration.count() > 0) TextInjector::pause_function()(duration);
}

}  // namespace

std::function<void(milliseconds)>& TextInjector::pause_function() {
    static std::function<void(milliseconds)> function = [](milliseconds d) { std::this_thread::sleep_for(d); };
    return function;
}

runtime::Status TextInjector::paste_text(const std::string& text) {
    if (runtime::is_blank(text)) return {};

    auto clipboard = platform::open_clipboard();
    if (!clipboard) return std::unexpected(clipboard.error().context("Failed to initialize system clipboard"));
    if (auto written = (*clipboard)->set_text(text); !written) {
        return std::unexpected(written.error().context("Failed to write to clipboard"));
    }

    pause(milliseconds(25));
    pause(milliseconds(50));

    auto poster = platform::create_key_event_poster();
    for (const KeyStep& step : kPasteSequence) {
        if (poster) poster->post_key(step.key_code, step.key_down, step.flags);
        pause(step.pause_after);
    }
    poster.reset();

    runtime::logger("tarnwick_engine::injector")->info("Dispatched native {}", platform::paste_description());
    pause(milliseconds(150));
    return {};
}

}  // namespace tarnwick::injector
