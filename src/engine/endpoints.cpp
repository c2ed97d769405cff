#include "engine/endpoints.h"

#include <cstdlib>

namespace tarnwick::engine {
namespace {

std::string base_url(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string url = (value != nullptr && *value != '\0') ? value : fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::string gemini_base_url() {
    return base_url("TARNWICK_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com");
}
std::string openai_base_url() { return base_url("TARNWICK_OPENAI_BASE_URL", "https://api.openai.com"); }
std::string anthropic_base_url() { return base_url("TARNWICK_ANTHROPIC_BASE_URL", "https://api.anthropic.com"); }

}  // namespace tarnwick::engine
