#include "history/recordings.h"

#include "runtime/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tarnwick::history::recordings {

namespace {

constexpr std::uint64_t kWavHeaderBytes = 44;
constexpr std::uint64_t kWavBytesPerSecond = 32000;

struct Form {
    const char* extension;
    const char* content_type;
};
constexpr Form kForms[] = {{".wav", "audio/wav"}, {".ogg", "audio/ogg"}};

std::uint64_t modified_seconds(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtime < 0) return 0;
    return static_cast<std::uint64_t>(info.st_mtime);
}

}  // namespace

std::filesystem::path folder() { return runtime::settings_file_path("recordings"); }

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

runtime::Status write_clip(const std::string& id, const std::vector<std::uint8_t>& wav) {
    if (!valid_id(id)) return runtime::fail("invalid recording id");
    const std::filesystem::path dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return runtime::fail(dir.string() + ": " + ec.message());
    // Recordings are the user's voice: the folder is private whoever made it first.
    if (::chmod(dir.c_str(), 0700) != 0) return runtime::fail(runtime::os_error_message(errno, {.what = "chmod"}));
    return runtime::write_file_atomic(dir / (id + ".wav"),
                                      std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
}

std::optional<ClipFile> find_clip(const std::string& id) {
    if (!valid_id(id)) return std::nullopt;
    const std::filesystem::path dir = folder();
    for (const Form& form : kForms) {
        std::filesystem::path path = dir / (id + form.extension);
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            const std::uint64_t modified = modified_seconds(path);
            return ClipFile{id, std::move(path), form.content_type, modified};
        }
    }
    return std::nullopt;
}

std::vector<ClipFile> list_clips() {
    std::vector<ClipFile> clips;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::string name = path.filename().string();
        for (const Form& form : kForms) {
            const std::string_view extension = form.extension;
            if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
            const std::string id = name.substr(0, name.size() - extension.size());
            std::error_code kind;
            if (valid_id(id) && std::filesystem::is_regular_file(path, kind)) {
                clips.push_back(ClipFile{id, path, form.content_type, modified_seconds(path)});
            }
        }
    }
    return clips;
}

void delete_clip(const std::string& id) {
    if (!valid_id(id)) return;
    const std::filesystem::path dir = folder();
    for (const Form& form : kForms) {
        std::error_code ignored;
        std::filesystem::remove(dir / (id + form.extension), ignored);
    }
}

std::vector<std::string> clips_to_prune(const std::vector<ClipFile>& clips, const std::set<std::string>& finished_ids,
                                        std::uint64_t keep_days, std::uint64_t now_unix_seconds) {
    std::vector<std::string> out;
    for (const ClipFile& clip : clips) {
        if (!finished_ids.contains(clip.id)) continue;
        const std::uint64_t age = now_unix_seconds > clip.modified_unix_seconds ? now_unix_seconds - clip.modified_unix_seconds : 0;
        if (keep_days == 0 || age > keep_days * 86400) out.push_back(clip.id);
    }
    return out;
}

std::uint64_t wav_duration_ms(std::uint64_t wav_bytes) {
    if (wav_bytes <= kWavHeaderBytes) return 0;
    return (wav_bytes - kWavHeaderBytes) * 1000 / kWavBytesPerSecond;
}

}  // namespace tarnwick::history::recordings
