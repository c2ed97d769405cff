// The folders under the application support folder (see app_paths.h).
#include "runtime/app_paths.h"

#include <cstdlib>

namespace tarnwick::runtime {

// A null home gives the relative "./Library/Application Support/Tarnwick", resolved against the
// working directory.
std::filesystem::path app_support_dir(const char* home) {
    const std::filesystem::path root = home ? std::filesystem::path(home) : std::filesystem::path(".");
    return root / "Library" / "Application Support" / "Tarnwick";
}

// HOME is read on every call.
std::filesystem::path get_models_root() { return app_support_dir(std::getenv("HOME")) / "models"; }

std::filesystem::path runtime_dir_in(const char* home) { return app_support_dir(home) / "runtime"; }

std::filesystem::path get_runtime_dir() { return runtime_dir_in(std::getenv("HOME")); }

std::filesystem::path runtime_python_in(const std::filesystem::path& runtime_dir) {
    return runtime_dir / "bin" / "python3";
}

// Any other string, including "" or "Small", maps to "base".
std::string tier_folder_name(std::string_view tier) { return tier == "small" ? "small" : "base"; }

std::filesystem::path get_models_dir_for_tier(std::string_view tier) {
    return get_models_root() / tier_folder_name(tier);
}

}  // namespace tarnwick::runtime
