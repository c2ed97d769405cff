// Offline model tiers: the two tiers' folders, model repositories, readiness minimums and size estimates, and the
// private speech runtime's folder beside the models. Every tier name other than "small" is the base tier; pure
// functions, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::setup {

inline constexpr std::uint64_t BASE_TOTAL_BYTES = 148'000'000;
inline constexpr std::uint64_t SMALL_TOTAL_BYTES = 490'000'000;

// <home>/Library/Application Support/Tarnwick; "." stands in for a null (unset) home.
std::filesystem::path app_support_dir(const char* home);
// The folder of every tier's models folder: $HOME/Library/Application Support/Tarnwick/models.
std::filesystem::path get_models_root();
// The private speech runtime (a Python virtual environment owned by Tarnwick), beside the models folder:
// $HOME/Library/Application Support/Tarnwick/runtime.
std::filesystem::path get_runtime_dir();
// The interpreter inside a virtual environment folder.
std::filesystem::path runtime_python_in(const std::filesystem::path& runtime_dir);

// "small" only for exactly that name, else "base".
std::string tier_folder_name(std::string_view tier);
// $HOME/Library/Application Support/Tarnwick/models/<base|small>; "." stands in for an unset HOME.
std::filesystem::path get_models_dir_for_tier(std::string_view tier);
// Smallest model.bin that counts as installed.
std::uint64_t min_model_bin_bytes(std::string_view tier);
// The total shown before a download has received anything.
std::uint64_t shown_total_bytes(std::string_view tier);

struct ModelFile {
    std::string name;
    std::uint64_t expected_bytes;
};
// The four files in download order, with their size estimates.
std::vector<ModelFile> model_files_for_tier(std::string_view tier);
// "/Systran/faster-whisper-<base|small>/resolve/main"
std::string model_repo_path(std::string_view tier);

}  // namespace tarnwick::setup
