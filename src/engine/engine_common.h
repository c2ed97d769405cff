// Small pieces shared by the cloud engines: the result type, the latency rule, reading JSON replies, keeping keys
// out of error texts, and the Base64 step. Pure functions, callable from any thread.
#pragma once

#include "engine/offline.h"
#include "net/http_client.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::engine {

// A clip: one complete WAV file image (16 kHz mono 16-bit).
using Audio = std::vector<std::uint8_t>;

// The forms a clip may be sent in, most compact first.
enum class AudioFormat { OggOpus, Flac, Wav };
// "audio/ogg", "audio/flac", "audio/wav".
std::string_view mime_type(AudioFormat format);
// The file name an upload carries: "audio.ogg", "audio.flac", "audio.wav" (the extension is what some APIs read).
std::string_view file_name(AudioFormat format);
// "Ogg Opus", "FLAC", "WAV".
std::string_view format_name(AudioFormat format);

// One clip and what it can be sent as: the WAV image always, the Ogg Opus stream encoded while recording when there
// is one, and FLAC made from the WAV image on first need when a FLAC encoder is given.
struct Clip {
    Audio wav;
    std::optional<Audio> ogg_opus;
    std::function<runtime::Result<Audio>(const Audio& wav)> to_flac;
};

// An engine's answer that refuses the clip's form rather than the request: HTTP 400 whose message names the audio,
// its format or its MIME type.
bool is_format_rejection(long status, std::string_view message);

// Walks one engine through a clip's forms: it starts at the most compact form the engine is not known to refuse,
// falls back one form at a time on a format rejection, and remembers (for the life of the process) the form the
// engine accepted, so that the next clip starts there. One per clip and engine; not shared between threads.
class ClipForms {
public:
    // `engine`: the name under which the accepted form is remembered (and logged), "Gemini" or "OpenAI".
    ClipForms(const Clip& clip, std::string engine);

    AudioFormat format() const { return formats_[at_]; }
    // The current form's bytes (FLAC is encoded here, once per clip; when that fails the clip moves on to WAV, so
    // read format() after this).
    const Audio& bytes();
    // Moves on to the next form; false when the current one is the last (WAV).
    bool fall_back();
    // The engine took the current form: remembered (when it tells something: a form taken after a refusal, or Ogg
    // Opus), and logged at INFO when that changes what is remembered, so once per engine in practice.
    void accepted() const;

    // What the process remembers for `engine` (tests).
    static std::optional<AudioFormat> remembered(const std::string& engine);
    static void forget_all();

private:
    const Clip& clip_;
    std::string engine_;
    std::vector<AudioFormat> formats_;
    std::size_t at_ = 0;
    std::optional<Audio> flac_;
};

// Whole milliseconds elapsed since `start`, always rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Called between the requests of one clip. An abort reaches a task as a posted cancellation, so a reply that woke
// the task just before an abort was requested would let it start its next request anyway: yielding once lets such an
// abort land first, and the task then stops here (with the runtime's abort) instead of sending anything more.
runtime::Task<void> stop_if_aborted();

// Standard Base64 (with "+", "/" and "=" padding, no line breaks) of `bytes`, appended to `out`.
void append_base64(std::string& out, const std::uint8_t* bytes, std::size_t size);
std::string base64(const Audio& bytes);

// A reply body as text: invalid UTF-8 replaced; empty when the body could not be read completely.
std::string body_text(const net::Response& response);

// Follows object keys (strings) and array indexes (integers) from `root`; nullptr when a key is missing, a step
// indexes the wrong kind of value or an array is too short.
using JsonStep = std::variant<std::string_view, std::size_t>;
const nlohmann::json* json_path(const nlohmann::json& root, std::initializer_list<JsonStep> steps);

// Parses a reply body as JSON; the error carries the parser's message.
runtime::Result<nlohmann::json> parse_reply_json(const std::string& body);

// Compact JSON with invalid UTF-8 replaced rather than thrown on (program-built request bodies).
std::string dump_compact(const nlohmann::json& value);

// The part of a clean-up or transcription prompt that asks for the user's vocabulary to be spelled as written:
// empty for an empty list, else a paragraph ending in the entries as one JSON array, so that an entry holding quotes,
// line breaks or instructions stays a quoted string inside the list and cannot end it or the prompt.
std::string vocabulary_instruction(const std::vector<std::string>& vocabulary);

// `text` with every occurrence of the (trimmed) key replaced by "[redacted]", so a reply that echoes the key cannot
// carry it into an error text or a log line. Keys shorter than 8 characters are left alone: they would match
// ordinary words.
std::string redact_key(std::string text, std::string_view key);

}  // namespace tarnwick::engine
