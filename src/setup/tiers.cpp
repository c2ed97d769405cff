// Tier tables: readiness minimums, size estimates and model repositories.
#include "setup/tiers.h"

namespace tarnwick::setup {

namespace {
bool is_small(std::string_view tier) { return tier == "small"; }
}  // namespace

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
