// How WebKit paints the pages of the window and the HUD on this machine. WebKit reads its rendering choices from the
// environment when its first process starts, and its web process inherits them, so the choice is made before main
// runs, while the process still has a single thread (setting the environment beside threads that read it is unsafe).
#pragma once

#include <filesystem>

namespace tarnwick::platform::gtk {

// True when a GPU render node under `dri_folder` (renderD*) can be opened for drawing.
bool gpu_render_node_reachable(const std::filesystem::path& dri_folder = "/dev/dri");

// Where no GPU can be reached (virtual machines, remote and virtual X servers), GL is emulated on the CPU, and
// WebKit's GPU painting through that emulation costs far more memory than its own CPU painting of the same picture.
// With a GPU, or when the user chose already (WEBKIT_SKIA_ENABLE_CPU_RENDERING set), nothing changes. Compositing
// stays on either way, so the pages look the same (their backdrop blurs need it). True when CPU painting was chosen
// here, at start-up.
bool web_pages_painted_on_cpu_by_choice();

}  // namespace tarnwick::platform::gtk
