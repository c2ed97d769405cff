#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace tarnwick::runtime {

namespace {
// Files' failures carry the error number: "Permission denied (os error 13)".
std::string os_message(int error_number) { return os_error_message(error_number, {.with_number = true}); }

std::string temporary_name(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return "." + path.filename().string() + ".tmp-" + suffix;
}
}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path temp = path.parent_path() / temporary_name(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(os_message(errno));
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(os_message(saved));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        return fail(os_message(saved));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        return fail(os_message(saved));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_message(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail("read failed");
    return buffer.str();
}

std::filesystem::path settings_file_path(const std::string& file_name) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::filesystem::path(".") / "Tarnwick" / file_name;
    return std::filesystem::path(home) / ".config" / "Tarnwick" / file_name;
}

Result<std::filesystem::path> keep_unusable_file(const std::filesystem::path& path) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::path aside = path;
    aside += ".invalid-" + std::to_string(seconds);
    if (::rename(path.c_str(), aside.c_str()) != 0) return fail(os_message(errno));
    return aside;
}

Result<std::filesystem::path> current_executable_path() {
    std::error_code error;
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string raw(size, '\0');
    if (_NSGetExecutablePath(raw.data(), &size) != 0) return fail("the executable's path is unavailable");
    raw.resize(std::strlen(raw.c_str()));
    auto resolved = std::filesystem::canonical(raw, error);
#else
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    if (error) return fail("the executable's path is unavailable: " + error.message());
    return resolved;
}

}  // namespace tarnwick::runtime
