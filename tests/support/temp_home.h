// Points HOME at a fresh temporary folder for the lifetime of the object and restores it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::testing {

class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/tarnwick-test-home-XXXXXX";
        path_ = mkdtemp(pattern);
        if (const char* old = std::getenv("HOME")) old_ = old;
        setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (old_) setenv("HOME", old_->c_str(), 1);
        else unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path settings_dir() const { return path_ / ".config" / "Tarnwick"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

}  // namespace tarnwick::testing
