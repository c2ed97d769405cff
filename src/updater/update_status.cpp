#include "updater/update_status.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <string>

namespace tarnwick::updater {

std::shared_ptr<UpdateState> get_update_state() {
    static const auto STATE = std::make_shared<UpdateState>();
    return STATE;
}

UpdateStatus get_status() { return get_update_state()->snapshot(); }

namespace {
// The double whose shortest form equals the float's shortest form, so the JSON writer prints 99.9 rather than the
// widened 99.90000152587891.
double float_as_printed(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string to_json(const UpdateStatus& status) {
    nlohmann::ordered_json out;
    out["state"] = status.state;
    out["progress"] = float_as_printed(status.progress);
    out["error"] = optional_text(status.error);
    out["target_file"] = optional_text(status.target_file);
    out["latest_version"] = optional_text(status.latest_version);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick::updater
