// The code-signature check an update must pass before it replaces the installed bundle: the new bundle's signature
// is valid (every nested piece of code included, strictly) and comes from the same Developer ID team, with the same
// identifier, as the running copy. The requirement text is plain C++ (tests build it anywhere); the check itself is
// code_signature_macos.mm (Security framework).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform::macos {

// The code-signing requirement a bundle must satisfy to be signed with a Developer ID Application certificate of
// `team_id` under `identifier`. Nothing when either could be read into the requirement language as anything but a
// plain string (a team identifier is ten letters and digits; an identifier is letters, digits, '.' and '-').
std::optional<std::string> developer_id_requirement(std::string_view team_id, std::string_view identifier);

// Why the bundle at `bundle` must not replace the running copy, or nothing when it may: the running copy's Team ID
// and identifier are read from its own signature, and the new bundle is checked against them (SecStaticCode APIs).
// Blocking (it reads every file the signature seals); the install thread calls it. Defined on macOS only.
std::optional<std::string> update_signature_refusal(const std::filesystem::path& bundle);

}  // namespace tarnwick::platform::macos
