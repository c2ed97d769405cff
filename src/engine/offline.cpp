#include "engine/offline.h"

namespace tarnwick::engine {

// Placeholder until the worker exchange exists: every request fails or yields nothing.
runtime::Task<runtime::Result<Transcript>> OfflineEngine::process_audio_offline(std::vector<std::uint8_t>, std::string,
                                                                                std::string, std::string) {
    co_return runtime::fail("Offline engine is not available in this build");
}

runtime::Task<std::optional<std::string>> OfflineEngine::quick_preview_offline(std::vector<std::uint8_t>) {
    co_return std::nullopt;
}

void OfflineEngine::preload_model(std::string) {}

std::optional<std::string> OfflineEngine::resolve_system_python() { return std::nullopt; }

}  // namespace tarnwick::engine
