// The Developer ID requirement of an update (see code_signature.h).
#include "platform/macos/code_signature.h"

#include <algorithm>

namespace tarnwick::platform::macos {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> developer_id_requirement(std::string_view team_id, std::string_view identifier) {
    if (team_id.size() != 10 || !std::all_of(team_id.begin(), team_id.end(), is_ascii_alnum)) return std::nullopt;
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(),
                                           [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; })) {
        return std::nullopt;
    }
    // Apple's anchor, the Developer ID intermediate authority (…6.2.6) and a Developer ID Application leaf (…6.1.13)
    // issued to this team: the form the designated requirement of a Developer ID signature takes.
    return "identifier \"" + std::string(identifier) +
           "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           std::string(team_id) + "\"";
}

}  // namespace tarnwick::platform::macos
