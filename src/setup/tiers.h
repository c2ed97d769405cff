// Offline model tiers: the two tiers' folders, model repositories, readiness minimums and size estimates, and the
// private speech runtime's folder beside the models. Every tier name other than "small" is the base tier; pure
// functions, callable from any thread.
#pragma once

#include "runtime/app_paths.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::setup {

inline constexpr std::uint64_t BASE_TOTAL_BYTES = 148'000'000;
inline constexpr std::uint64_t SMALL_TOTAL_BYTES = 490'000'000;

// The folders of the models and of the private speech runtime (defined in runtime/app_paths.h).
using runtime::app_support_dir;
using runtime::get_models_dir_for_tier;
using runtime::get_models_root;
using runtime::get_runtime_dir;
using runtime::runtime_python_in;
using runtime::tier_folder_name;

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
