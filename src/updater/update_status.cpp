#include "updater/update_status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace tarnwick::updater {

std::shared_ptr<UpdateState> get_update_state() {
    static const auto STATE = std::make_shared<UpdateState>();
    return STATE;
}

UpdateStatus get_status() { return get_update_state()->snapshot(); }

namespace {
// The double whose shortest form equals the float's shortest form, so the JSON writer prints 99.9 rather than the
// widened 99.90000152587891. fmt prints a float's shortest form on every platform (the standard library's floating
// to_chars is withheld by macOS before 13.3), and the JSON reader reads it back whatever the C locale's decimal point.
double float_as_printed(float value) {
    if (!std::isfinite(value)) return value;  // no shortest text to read back; the JSON writer prints null
    return nlohmann::json::parse(fmt::format("{}", value)).get<double>();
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
