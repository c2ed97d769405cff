#include "ui/window.h"

#include "platform/native_shell.h"

namespace tarnwick::ui {

namespace {
std::string without_nul(const std::string& text) {
    return text.find('\0') == std::string::npos ? text : std::string();
}
}  // namespace

void launch_native_window(const std::string& url, const std::string& title, int width, int height) {
    const std::string c_url = without_nul(url);
    const std::string c_title = without_nul(title);
    platform::run_native_window(c_url.c_str(), c_title.c_str(), width, height);
}

}  // namespace tarnwick::ui
