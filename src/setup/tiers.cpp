// Tier tables, the models folder and the private runtime's location.
#include "setup/tiers.h"

#include <cstdlib>

namespace tarnwick::setup {

namespace {
bool is_small(std::string_view tier) { return tier == "small"; }
}  // namespace

std::string tier_folder_name(std::string_view tier) { return is_small(tier) ? "small" : "base"; }

std::filesystem::path app_support_dir(const char* home) {
    const std::filesystem::path root = home ? std::filesystem::path(home) : std::filesystem::path(".");
    return root / "Library" / "Application Support" / "Tarnwick";
}

std::filesystem::path get_models_root() { return app_support_dir(std::getenv("HOME")) / "models"; }

std::filesystem::path get_runtime_dir() { return app_support_dir(std::getenv("HOME")) / "runtime"; }

std::filesystem::path runtime_python_in(const std::filesystem::path& runtime_dir) {
    return runtime_dir / "bin" / "python3";
}

std::filesystem::path get_models_dir_for_tier(std::string_view tier) {
    return get_models_root() / tier_folder_name(tier);
}

std::uint64_t min_model_bin_bytes(std::string_view tier) { return is_small(tier) ? 200'000'000 : 100'000'000; }

std::uint64_t shown_total_bytes(std::string_view tier) { return is_small(tier) ? SMALL_TOTAL_BYTES : BASE_TOTAL_BYTES; }

std::vector<ModelFile> model_files_for_tier(std::string_view tier) {
    return {
        {"config.json", 2'500},
        {"vocabulary.txt", 460'000},
        {"tokenizer.json", 2'200'000},
        {"model.bin", is_small(tier) ? 486'000'000ULL : 145'000'000ULL},
    };
}

std::string model_repo_path(std::string_view tier) {
    return is_small(tier) ? "/Systran/faster-whisper-small/resolve/main" : "/Systran/faster-whisper-base/resolve/main";
}

}  // namespace tarnwick::setup
