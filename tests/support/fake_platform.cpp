/*
 * Implements the platform functions against two process-wide fakes. Shell calls bump counters in
 * fake_shell() or read its atomics. The clipboard and the key poster append to fake_paste()'s log
 * under its mutex and honour its error and refusal settings. Updates can never be installed. A
 * test sets fields on the fakes, runs the code, then reads the counters or snapshot().
 */
#include "support/fake_platform.h"

#include "platform/native_shell.h"
#include "platform/paste.h"
#include "platform/update_install.h"

#include <cstdio>

namespace tarnwick::testing {
// Function-local statics, so each fake lives for the whole process and keeps its state until a
// test resets it.
FakeShellCalls& fake_shell() {
    static FakeShellCalls calls;
    return calls;
}
FakePaste& fake_paste() {
    static FakePaste paste;
    return paste;
}
}  // namespace tarnwick::testing

namespace tarnwick::platform {

// Returns at once; no window and no event loop are run.
void run_native_window(const char*, const char*, int, int) {}
void show_hud() { ++testing::fake_shell().show_hud; }
void hide_hud() { ++testing::fake_shell().hide_hud; }
void show_main_window() { ++testing::fake_shell().show_main_window; }
void hide_main_window() { ++testing::fake_shell().hide_main_window; }
// A null pointer is skipped, so a caller can ask for just one of the two answers.
void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility) *accessibility = testing::fake_shell().accessibility.load();
    if (microphone) *microphone = testing::fake_shell().microphone.load();
}
void request_microphone_permission() { ++testing::fake_shell().microphone_requests; }
void open_accessibility_settings() {}
void open_microphone_settings() { ++testing::fake_shell().microphone_settings_opened; }
MicrophoneAccess microphone_access() { return testing::fake_shell().microphone_access.load(); }
const char* microphone_allow_hint() { return "Allow Tarnwick under Settings > Microphone"; }
std::string globe_key_action() { return testing::fake_shell().globe_key_action.load(); }
PasteRouteStatus paste_route_status() { return {"Wayland", "wl-copy (data-control)", "", "install wtype"}; }
const char* os_name() { return "linux"; }
const char* os_display_name() { return "Linux"; }

}  // namespace tarnwick::platform

namespace tarnwick::platform {
namespace {
class FakeClipboard final : public Clipboard {
public:
    // A write error leaves everything unchanged, including change_count. Otherwise all formats are
    // replaced by the single plain-text one, and the new count is kept in set_at_: with
    // change_count at 3, set_at_ becomes 4.
    runtime::Status set_text(const std::string& text) override {
        auto& fake = testing::fake_paste();
        std::lock_guard lock(fake.mutex);
        if (fake.clipboard_write_error) return runtime::fail(*fake.clipboard_write_error);
        fake.clipboard = text;
        fake.formats = {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text}};
        set_at_ = ++fake.change_count;
        fake.log.push_back("clipboard:" + text);
        return {};
    }
    // "read" is logged before the error check, so a failed read still shows in the log. With no
    // formats the content has no items.
    runtime::Result<ClipboardContent> read_all() override {
        auto& fake = testing::fake_paste();
        std::lock_guard lock(fake.mutex);
        fake.log.push_back("read");
        if (fake.clipboard_read_error) return runtime::fail(*fake.clipboard_read_error);
        ClipboardContent content;
        if (!fake.formats.empty()) content.items.push_back(fake.formats);
        return content;
    }
    // A set_at_ of zero means this clipboard never wrote, so nothing is restored. With set_at_ 4,
    // a copy by another program raises change_count to 5 and the result is "not restored". The
    // lock is released first because set_by_another_program takes the same mutex, and the restore
    // itself counts as one more change. Only the first item is restored; empty content clears the
    // formats.
    runtime::Result<bool> restore_if_unchanged(const ClipboardContent& content) override {
        auto& fake = testing::fake_paste();
        std::unique_lock lock(fake.mutex);
        if (set_at_ == 0 || fake.change_count != set_at_) {
            fake.log.push_back("not restored");
            return false;
        }
        fake.log.push_back("restored");
        lock.unlock();
        fake.set_by_another_program(content.empty() ? std::vector<ClipboardFormat>{} : content.items.front());
        return true;
    }

private:
    std::uint64_t set_at_ = 0;  // the change count our text made
};
class FakePoster final : public KeyEventPoster {
public:
    // Every event is logged, refused ones too, with the flags in hex and no prefix (flags 0x100000
    // log as "100000"). With refuse_key_events at 2, the first two calls return false and the
    // third returns true.
    bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t flags) override {
        auto& fake = testing::fake_paste();
        std::lock_guard lock(fake.mutex);
        char flag_text[32];
        std::snprintf(flag_text, sizeof flag_text, "%llx", static_cast<unsigned long long>(flags));
        fake.log.push_back("key:" + std::to_string(key_code) + (key_down ? ":down:" : ":up:") + flag_text);
        if (fake.refuse_key_events > 0) {
            --fake.refuse_key_events;
            return false;
        }
        return true;
    }
};
}  // namespace

// Each successful call makes a new clipboard with set_at_ at zero, so it can restore only after
// writing through set_text itself.
runtime::Result<std::unique_ptr<Clipboard>> open_clipboard() {
    auto& fake = testing::fake_paste();
    std::lock_guard lock(fake.mutex);
    if (fake.clipboard_open_error) return runtime::fail(*fake.clipboard_open_error);
    return std::unique_ptr<Clipboard>(std::make_unique<FakeClipboard>());
}
// Returns null while key_events_available is false, before any poster exists.
std::unique_ptr<KeyEventPoster> create_key_event_poster() {
    auto& fake = testing::fake_paste();
    std::lock_guard lock(fake.mutex);
    if (!fake.key_events_available) return nullptr;
    return std::make_unique<FakePoster>();
}
// A schedule with a distinct wait at every place, so a test sees each one taken where it belongs.
PastePauses paste_pauses() {
    using std::chrono::milliseconds;
    return {milliseconds(75), {milliseconds(25), milliseconds(35), milliseconds(45)}, milliseconds(150)};
}
const char* paste_description() { return "fake paste"; }
const char* manual_paste_hint() { return "Press Ctrl+V to paste"; }
}  // namespace tarnwick::platform

// The updater's platform step: the Linux file type; installations in tests bring their own installer.
namespace tarnwick::platform {
const char* update_file_extension() { return "deb"; }
// A refusal is always reported, and install_update below always fails with the same text.
std::optional<std::string> update_install_refusal() { return std::string("fake platform: no installer"); }
runtime::Result<InstalledUpdate> install_update(const std::filesystem::path&) {
    return runtime::fail(std::string("fake platform: no installer"));
}
}  // namespace tarnwick::platform
