// The application's own version and the comparison of release version texts. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::updater {

// The running application's version: what every check compares against and reports as current.
inline constexpr std::string_view CURRENT_VERSION = "0.1.4";

// Leading lower-case "v"s removed, split at ".", "-" and "+", pieces that are not plain decimal numbers fitting in
// 64 bits dropped, padded with zeros to at least three numbers.
std::vector<std::uint64_t> parse_ver(std::string_view text);

// True when `a` is newer than `b`: the first differing number decides; when one list is a prefix of the other, the
// longer one is newer.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace tarnwick::updater
