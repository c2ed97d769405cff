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
};

// Command down, V down, V up, Command up. The last event carries no flags, so a modifier the user still holds is
// not left pressed in the target application's view.
constexpr KeyStep kPasteSequence[] = {
    {key::Command, true, flag::Command},
    {key::V, true, flag::Command},
    {key::V, false, flag::Command},
    {key::Command, false, 0},
};

void pause(milliseconds duration) {
    if (duration.count() > 0) TextInjector::pause_function()(duration);
}

}  // namespace

std::function<void(milliseconds)>& TextInjector::pause_function() {
    static std::function<void(milliseconds)> function = [](milliseconds d) { std::this_thread::sleep_for(d); };
    return function;
}

PasteStatus TextInjector::paste_text(const std::string& text) { return paste_text(text, platform::paste_pauses()); }

PasteStatus TextInjector::paste_text(const std::string& text, const platform::PastePauses& pauses) {
    if (runtime::is_blank(text)) return {};

    auto clipboard = platform::open_clipboard();
    if (!clipboard) {
        return std::unexpected(PasteError{clipboard.error().context("Failed to initialize system clipboard"), false});
    }
    if (auto written = (*clipboard)->set_text(text); !written) {
        return std::unexpected(PasteError{written.error().context("Failed to write to clipboard"), false});
    }

    pause(pauses.before_keys);

    auto poster = platform::create_key_event_poster();
    if (!poster) {
        // Reporting this as done would make the dictation vanish: the text waits on the clipboard instead.
        return std::unexpected(PasteError{
            runtime::Error("Failed to post the paste keys", runtime::Error("synthetic key events are unavailable")),
            true});
    }
    bool all_posted = true;
    for (std::size_t i = 0; i < std::size(kPasteSequence); ++i) {
        const KeyStep& step = kPasteSequence[i];
        // Every step is tried even after a refusal, so that no key (a modifier above all) is left down.
        all_posted = poster->post_key(step.key_code, step.key_down, step.flags) && all_posted;
        if (i < pauses.between_keys.size()) pause(pauses.between_keys[i]);
    }
    poster.reset();
    if (!all_posted) {
        return std::unexpected(PasteError{
            runtime::Error("Failed to post the paste keys", runtime::Error("the system refused a key event")), true});
    }

    runtime::logger("tarnwick_engine::injector")->info("Dispatched native {}", platform::paste_description());
    pause(pauses.after_keys);
    return {};
}

}  // namespace tarnwick::injector
