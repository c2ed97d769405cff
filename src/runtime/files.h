// File helpers for the files that hold settings, keys, history and recordings.
#pragma once

#include "runtime/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::runtime {

// Writes `contents` to `path` atomically: a private (0600) temporary file in the same folder, written, flushed to
// disk, then renamed over `path`. The parent folder must exist. On failure the old file is untouched and the error
// carries the operating system's message.
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// Reads a whole regular file; fails for a missing file, a folder or an I/O error.
Result<std::string> read_file(const std::filesystem::path& path);

// $HOME/.config/Tarnwick/<file>; ./Tarnwick/<file> without HOME; .config/Tarnwick/<file> for an empty HOME.
std::filesystem::path settings_file_path(const std::string& file_name);

// Renames a file this program could not use out of the way of the one about to replace it, to
// "<name>.invalid-<unix seconds>" in the same folder, so that nothing a user had is lost to a rewrite. Returns the
// new path.
Result<std::filesystem::path> keep_unusable_file(const std::filesystem::path& path);

// The absolute path of this program's own executable, symbolic links resolved (Linux: /proc/self/exe; macOS: the
// loader's record of it). Fails when the system cannot say.
Result<std::filesystem::path> current_executable_path();

}  // namespace tarnwick::runtime
