#include "assets/embedded_assets.h"

namespace tarnwick::assets {

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

const EmbeddedAsset* find_asset(std::string_view name) {
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
        if (kEmbeddedAssets[i].name == name) return &kEmbeddedAssets[i];
    }
    return nullptr;
}

}  // namespace tarnwick::assets
