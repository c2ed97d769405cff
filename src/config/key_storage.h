// The protection step API keys pass through on their way to and from the configuration file. On this platform keys
// are stored as plain (trimmed) text; a key protected by another system's key store cannot be read back here.
#pragma once

#include "runtime/error.h"

#include <string>

namespace tarnwick::config {

struct KeyStorage {
    // The text without leading and trailing Unicode white space. Never fails.
    static std::string encrypt(const std::string& text);
    // Trimmed text; fails for text that starts with "dpapi:" after trimming.
    static runtime::Result<std::string> decrypt(const std::string& text);
};

}  // namespace tarnwick::config
