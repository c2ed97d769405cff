// Where Tarnwick keeps its files under the user's home: the application support folder, the offline models and the
// private speech runtime beside them. Each path is defined here once for every module that needs it (the log, the
// offline engine, the setup, the server's data routes). Pure functions of HOME; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::runtime {

// <home>/Library/Application Support/Tarnwick; "." stands in for a null (unset) home.
std::filesystem::path app_support_dir(const char* home);
// The folder of every tier's models folder: $HOME/Library/Application Support/Tarnwick/models.
std::filesystem::path get_models_root();
// The private speech runtime (a Python virtual environment owned by Tarnwick), beside the models folder:
// $HOME/Library/Application Support/Tarnwick/runtime; the same folder for an explicit home.
std::filesystem::path get_runtime_dir();
std::filesystem::path runtime_dir_in(const char* home);
// The interpreter inside a virtual environment folder.
std::filesystem::path runtime_python_in(const std::filesystem::path& runtime_dir);

// "small" only for exactly that name, else "base".
std::string tier_folder_name(std::string_view tier);
// $HOME/Library/Application Support/Tarnwick/models/<base|small>; "." stands in for an unset HOME.
std::filesystem::path get_models_dir_for_tier(std::string_view tier);

}  // namespace tarnwick::runtime
