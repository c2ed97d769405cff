// Files of the assets folder, compiled into the binary.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::assets {

struct EmbeddedAsset {
    std::string_view name;  // path relative to the assets folder, e.g. "settings.html", "images/logo.png"
    const unsigned char* data;
    std::size_t size;
    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The asset with this relative name, or nullptr.
const EmbeddedAsset* find_asset(std::string_view name);

}  // namespace tarnwick::assets
