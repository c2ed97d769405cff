// Base addresses of the cloud APIs: the public endpoints, each replaceable through an environment variable (for
// proxies, self-hosting and tests). Read on every call, so a changed environment takes effect at the next request.
#pragma once

#include <string>

namespace tarnwick::engine {

// TARNWICK_GEMINI_BASE_URL or https://generativelanguage.googleapis.com (no trailing slash).
std::string gemini_base_url();
// TARNWICK_OPENAI_BASE_URL or https://api.openai.com
std::string openai_base_url();
// TARNWICK_ANTHROPIC_BASE_URL or https://api.anthropic.com
std::string anthropic_base_url();

}  // namespace tarnwick::engine
