#include "platform/linux/wayland/paste_tools.h"

#include "process/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace tarnwick::platform::wayland {

namespace {

using std::chrono::steady_clock;

// A new virtual keyboard's first key is dropped when it arrives together with the keymap (measured on sway: sent
// at once, the Control press was lost; spaced 40 ms apart, none was). Every key, the first included, waits this long.
constexpr const char* kKeySpacingMs = "40";
// wl-copy reads the text and forks its server; wtype sends six spaced keys. Either should end well within this.
constexpr auto kToolDeadline = std::chrono::seconds(3);

std::string exit_words(const std::string& tool, int status) {
    return status < 0 ? tool + " was ended by a signal" : tool + " exited with status " + std::to_string(status);
}

constexpr const char* kTextType = "text/plain;charset=utf-8";

// The names under which a clipboard offers plain text; they all carry the same text.
bool is_plain_text_name(const std::string& type) {
    return type == "text/plain" || type == kTextType || type == "UTF8_STRING" || type == "STRING" || type == "TEXT" ||
           type == "COMPOUND_TEXT";
}

// Names that describe or act on an XWayland selection rather than carry content.
bool is_meta_name(const std::string& type) {
    return type == "TARGETS" || type == "MULTIPLE" || type == "TIMESTAMP" || type == "SAVE_TARGETS";
}

// Runs wl-paste with `arguments`: its output, or nothing when the clipboard is empty or the type is refused.
runtime::Result<std::optional<std::string>> run_wl_paste(std::vector<std::string> arguments) {
    const process::Command command{.program = "wl-paste", .arguments = std::move(arguments)};
    auto run = process::run_captured(command, steady_clock::now() + kToolDeadline);
    if (!run) return runtime::fail(run.error());
    if (!run->succeeded()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(run->stdout_text)};
}

runtime::Status run_wl_copy(const std::string& type, const std::string& bytes) {
    const process::Command command{.program = "wl-copy", .arguments = {"--type", type}};
    auto status = process::run_fed(command, bytes, steady_clock::now() + kToolDeadline);
    if (!status) return runtime::fail(status.error());
    if (*status != 0) return runtime::fail(exit_words("wl-copy", *status));
    return {};
}

// The clipboard through wl-clipboard's tools. wl-copy serves one type (a text type with its older names), so a
// restore puts back the one format that matters most: the first that is not plain text (an image, a file list),
// else the text.
class WlCopyClipboard final : public Clipboard {
public:
    runtime::Status set_text(const std::string& text) override {
        // The type is fixed: left to infer it, wl-copy may call a dictated "<b>" HTML. A text type also makes it
        // offer the names older clients ask for (UTF8_STRING, STRING, TEXT).
        if (auto copied = run_wl_copy(kTextType, text); !copied) return copied;
        text_ = text;
        return {};
    }

    runtime::Result<ClipboardContent> read_all() override {
        auto listed = run_wl_paste({"--list-types"});
        if (!listed) return std::unexpected(listed.error());
        ClipboardContent content;
        if (!*listed) return content;  // "No selection"
        std::vector<ClipboardFormat> formats;
        std::istringstream types(**listed);
        std::string type;
        while (std::getline(types, type)) {
            if (type.empty() || is_meta_name(type)) continue;
            auto bytes = run_wl_paste({"--no-newline", "--type", type});
            if (!bytes) return std::unexpected(bytes.error());
            if (*bytes) formats.push_back({type, type, 8, std::move(**bytes)});
        }
        if (!formats.empty()) content.items.push_back(std::move(formats));
        return content;
    }

    // wl-copy's server ends when a new offer replaces ours, but it is not our child to watch: the clipboard is
    // taken as unchanged while it still offers our text under our type.
    runtime::Result<bool> restore_if_unchanged(const ClipboardContent& content) override {
        if (!text_ || content.empty()) return false;
        auto now = run_wl_paste({"--no-newline", "--type", kTextType});
        if (!now) return std::unexpected(now.error());
        if (!*now || **now != *text_) return false;
        const std::vector<ClipboardFormat>& formats = content.items.front();
        auto chosen = std::find_if(formats.begin(), formats.end(),
                                   [](const ClipboardFormat& f) { return !is_plain_text_name(f.name); });
        if (chosen == formats.end()) {
            chosen = std::find_if(formats.begin(), formats.end(),
                                  [](const ClipboardFormat& f) { return is_plain_text_name(f.name); });
        }
        if (chosen == formats.end()) return false;
        // A text of any of its names goes back as UTF-8 text, with every name offered again.
        const std::string type = is_plain_text_name(chosen->name) ? kTextType : chosen->name;
        if (auto copied = run_wl_copy(type, chosen->bytes); !copied) return std::unexpected(copied.error());
        text_.reset();
        return true;
    }

private:
    std::optional<std::string> text_;  // what set_text put there
};

runtime::Status run_wtype(std::vector<std::string> arguments) {
    const process::Command command{.program = "wtype", .arguments = std::move(arguments)};
    auto run = process::run_captured(command, steady_clock::now() + kToolDeadline);
    if (!run) return runtime::fail(run.error());
    if (!run->succeeded()) {
        std::string why = exit_words("wtype", run->exit_status);
        std::string said = run->stderr_text;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        if (!said.empty()) why += ": " + said;
        return runtime::fail(why);
    }
    return {};
}

}  // namespace

std::string find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::unique_ptr<Clipboard> make_wl_copy_clipboard() { return std::make_unique<WlCopyClipboard>(); }

// A one-millisecond pause is the smallest command wtype takes (it refuses a zero pause): it connects, binds the
// virtual-keyboard manager and types nothing.
runtime::Status probe_wtype() { return run_wtype({"-s", "1"}); }

// wtype builds its keymap from the keys its command names, in order of first use, and the modifiers go as a mask,
// so a bare chord makes "v" the keymap's only and highest key. GTK 3 on Wayland finds a shortcut's key by searching
// the keymap below its highest keycode, so it would never see Control+V (or a terminal's Control+Shift+V) there,
// although the key itself arrives. The chord therefore ends with the release of a key never pressed: it puts one key
// above "v" in the keymap, and a release without its press means nothing to an application.
constexpr const char* kKeymapAnchorKey = "Control_L";

runtime::Status wtype_paste_chord(bool with_shift) {
    const std::string gap = kKeySpacingMs;
    std::vector<std::string> keys = {"-s", gap, "-M", "ctrl"};
    if (with_shift) keys.insert(keys.end(), {"-s", gap, "-M", "shift"});
    keys.insert(keys.end(), {"-s", gap, "-P", "v", "-s", gap, "-p", "v"});
    if (with_shift) keys.insert(keys.end(), {"-s", gap, "-m", "shift"});
    keys.insert(keys.end(), {"-s", gap, "-m", "ctrl", "-p", kKeymapAnchorKey});
    return run_wtype(std::move(keys));
}

}  // namespace tarnwick::platform::wayland
