#include "platform/linux/web_rendering.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool openable_for_drawing(const std::filesystem::path& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool choose_cpu_painting() {
    if (std::getenv(kCpuRenderingVariable) != nullptr) return false;
    if (gpu_render_node_reachable()) return false;
    return ::setenv(kCpuRenderingVariable, "1", 0) == 0;
}

// Dynamic initialisation: before main, on the only thread there is.
const bool chosen_at_start = choose_cpu_painting();

}  // namespace

bool gpu_render_node_reachable(const std::filesystem::path& dri_folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri_folder, error)) {
        if (entry.path().filename().string().starts_with("renderD") && openable_for_drawing(entry.path())) return true;
    }
    return false;
}

bool web_pages_painted_on_cpu_by_choice() { return chosen_at_start; }

}  // namespace tarnwick::platform::gtk
