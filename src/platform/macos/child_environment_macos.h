// The child-process environment of macOS as plain values (no Apple headers), so that the Linux unit can give its child
// processes the same: Homebrew's folders (Apple silicon first, then Intel) go in front of PATH, because an
// application opened from the Finder inherits only the system's short PATH, and the Command Line Tools are the
// DEVELOPER_DIR, the folder xcrun and the developer tools take their programs from.
#pragma once

namespace tarnwick::platform::macos {

inline constexpr const char* kHomebrewBin = "/opt/homebrew/bin";
inline constexpr const char* kLocalBin = "/usr/local/bin";
inline constexpr const char* kHomebrewSbin = "/opt/homebrew/sbin";
inline constexpr const char* kCommandLineTools = "/Library/Developer/CommandLineTools";

}  // namespace tarnwick::platform::macos
