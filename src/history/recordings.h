// Kept clips: the audio of a dictation, written to disk before it is sent anywhere and removed once its text is safe
// in the history file (or later, when the user keeps recordings). One file per dictation in the private
// "recordings" folder beside the history, named after the dictation's id only. Any thread; no state in memory.
#pragma once

#include "runtime/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::history::recordings {

// $HOME/.config/Tarnwick/recordings (beside history.json), computed on every call.
std::filesystem::path folder();

// An id as entries carry it: 1 to 64 of [A-Za-z0-9_-]. Nothing else ever becomes part of a path.
bool valid_id(std::string_view id);

// Writes the clip (a WAV image) as <id>.wav: temporary file, flushed to disk, renamed; the folder is made 0700 and
// the file is 0600. Fails for an invalid id or when the disk refuses.
runtime::Status write_clip(const std::string& id, const std::vector<std::uint8_t>& wav);

struct ClipFile {
    std::string id;
    std::filesystem::path path;
    std::string content_type;  // "audio/wav" or "audio/ogg"
    std::uint64_t modified_unix_seconds = 0;
};

// The kept clip of this id, if any (.wav, or .ogg where one was kept in that form).
std::optional<ClipFile> find_clip(const std::string& id);
// Every kept clip (files of other names are left alone).
std::vector<ClipFile> list_clips();
// Removes the clip of this id, if there is one. Silent.
void delete_clip(const std::string& id);

// Which kept clips may go now. A clip of a failed entry stays (it is what a retry sends); a clip of a finished entry
// goes when nothing is kept or once it is older than `keep_days`; a clip of no entry is left to the start-up
// recovery (it may belong to a dictation under way).
std::vector<std::string> clips_to_prune(const std::vector<ClipFile>& clips, const std::set<std::string>& finished_ids,
                                        std::uint64_t keep_days, std::uint64_t now_unix_seconds);

// The recorded duration of a WAV image (16 kHz mono 16-bit), from its length.
std::uint64_t wav_duration_ms(std::uint64_t wav_bytes);

}  // namespace tarnwick::history::recordings
