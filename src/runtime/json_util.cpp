#include "runtime/json_util.h"

#include <set>
#include <string>
#include <vector>

namespace tarnwick::runtime {

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys_per_object;
    bool duplicate = false;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start: keys_per_object.emplace_back(); break;
            case Event::object_end:
                if (!keys_per_object.empty()) keys_per_object.pop_back();
                break;
            case Event::key:
                if (!keys_per_object.empty() && !keys_per_object.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default: break;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("invalid json");
    if (duplicate) return fail("duplicate key");
    return value;
}

}  // namespace tarnwick::runtime
