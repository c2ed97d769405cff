#include "injector/text_injector.h"

#include "hotkey/key_codes.h"
#include "platform/paste.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <condition_variable>
#include <mutex>
#include <optional>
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

// How long after the paste (its keys and the wait after them) the previous clipboard content waits before it is put
// back. The focused application reads the clipboard when the chord reaches it: under X11 on a busy two-core machine,
// xterm and a GTK entry had read the text within 16 ms of the V key and Chromium within 42 ms, over 30 pastes with the
// content put back some 65 ms after the V key, none of which lost its text. A tenfold margin and more, for slower
// machines and the first paste into a window just opened, while the user still finds the old content back at once.
constexpr milliseconds kRestoreDelay{500};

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

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::injector"); }

// The one restore that may be waiting. A newer paste runs it at once, before it reads the clipboard itself, so the
// content the user had survives a quick second dictation and no late restore lands on top of newer content.
class ClipboardKeeper {
public:
    // Never destroyed: a waiting timer thread may outlive main.
    static ClipboardKeeper& instance() {
        static auto* keeper = new ClipboardKeeper();
        return *keeper;
    }

    // Before a paste touches the clipboard: a waiting restore runs now, and its timer finds nothing left to do.
    void settle_now() {
        std::unique_lock lock(mutex_);
        ++generation_;
        changed_.notify_all();
        run_pending();
    }

    // Puts `saved` back through `clipboard` after `delay`, on a thread of its own.
    void schedule(std::unique_ptr<platform::Clipboard> clipboard, platform::ClipboardContent saved,
                  milliseconds delay) {
        std::unique_lock lock(mutex_);
        const std::uint64_t generation = ++generation_;
        changed_.notify_all();
        run_pending();  // none is expected here: settle_now ran at the paste's start
        pending_.emplace(Pending{std::move(clipboard), std::move(saved)});
        std::thread([this, generation, delay] {
            std::unique_lock timer_lock(mutex_);
            if (changed_.wait_for(timer_lock, delay, [&] { return generation_ != generation; })) return;
            run_pending();
        }).detach();
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
    }

private:
    struct Pending {
        std::unique_ptr<platform::Clipboard> clipboard;
        platform::ClipboardContent saved;
    };

    // Called with the lock held, so that a paste starting meanwhile waits for the restore to end before it reads
    // the clipboard (a restore takes milliseconds).
    void run_pending() {
        if (!pending_) return;
        Pending pending = std::move(*pending_);
        pending_.reset();
        auto restored = pending.clipboard->restore_if_unchanged(pending.saved);
        if (!restored) {
            log()->warn("The clipboard's previous content was not put back: {}", restored.error().debug());
        } else if (*restored) {
            log()->info("📋 The clipboard's previous content is back");
        } else {
            log()->info("📋 The clipboard changed after the paste: its previous content is not put back");
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::optional<Pending> pending_;
};

// The clipboard's content before the paste, or nothing when it cannot be read (the paste goes on regardless: the
// text must reach the user even if the old content is lost).
std::optional<platform::ClipboardContent> read_previous(platform::Clipboard& clipboard) {
    auto content = clipboard.read_all();
    if (!content) {
        log()->warn("The clipboard could not be read before the paste, it will hold the dictation: {}",
                    content.error().debug());
        return std::nullopt;
    }
    return std::move(*content);
}

}  // namespace

milliseconds& TextInjector::restore_delay() {
    static milliseconds delay = kRestoreDelay;
    return delay;
}

void TextInjector::wait_for_restore() { ClipboardKeeper::instance().wait_idle(); }

std::function<void(milliseconds)>& TextInjector::pause_function() {
    static std::function<void(milliseconds)> function = [](milliseconds d) { std::this_thread::sleep_for(d); };
    return function;
}

PasteStatus TextInjector::paste_text(const std::string& text, ClipboardAfterPaste after) {
    return paste_text(text, platform::paste_pauses(), after);
}

PasteStatus TextInjector::paste_text(const std::string& text, const platform::PastePauses& pauses,
                                     ClipboardAfterPaste after) {
    if (runtime::is_blank(text)) return {};

    auto clipboard = platform::open_clipboard();
    if (!clipboard) {
        return std::unexpected(PasteError{clipboard.error().context("Failed to initialize system clipboard"), false});
    }
    ClipboardKeeper::instance().settle_now();
    std::optional<platform::ClipboardContent> previous;
    if (after == ClipboardAfterPaste::RestorePrevious) previous = read_previous(**clipboard);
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
    // With nothing there before, the dictation stays: an empty clipboard is no content worth putting back.
    if (previous && !previous->empty()) {
        ClipboardKeeper::instance().schedule(std::move(*clipboard), std::move(*previous), restore_delay());
    }
    return {};
}

}  // namespace tarnwick::injector
