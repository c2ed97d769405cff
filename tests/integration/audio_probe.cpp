// Drives the recording engine from a test script over standard input, so the Python suites can record through the
// real capture layer. Commands, one per line, each answered by one line starting with "probe: ":
//   devices                -> probe: ["name", ...]              (list_input_devices as JSON)
//   start [device name]    -> probe: started | probe: error <debug form>   (no name: the absent name)
//   level                  -> probe: <level>
//   snapshot PATH          -> probe: snapshot <bytes> | probe: snapshot none
//   stop PATH              -> probe: stopped <bytes> | probe: error <debug form>   (the WAV image goes to PATH)
//   drop                   -> probe: dropped                    (drops the live stream handle)
// The engine's own log lines go to standard output as well.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/audio_engine.h"

namespace {

void reply(const std::string& text) { std::cout << "probe: " << text << std::endl; }

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main() {
    using tarnwick::audio::AudioEngine;
    AudioEngine engine = AudioEngine::create();
    tarnwick::audio::AudioStream stream;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::optional<std::string> argument =
            space == std::string::npos ? std::nullopt : std::optional(line.substr(space + 1));
        if (command == "devices") {
            reply(nlohmann::json(tarnwick::audio::list_input_devices()).dump());
        } else if (command == "start") {
            auto started = engine.start_recording(argument);
            if (started) {
                stream = std::move(*started);
                reply("started");
            } else {
                reply("error " + started.error().debug());
            }
        } else if (command == "level") {
            reply(std::to_string(engine.level()));
        } else if (command == "snapshot" && argument) {
            auto image = engine.get_current_wav_snapshot();
            if (image && write_file(*argument, *image)) {
                reply("snapshot " + std::to_string(image->size()));
            } else {
                reply("snapshot none");
            }
        } else if (command == "stop" && argument) {
            auto image = engine.stop_recording();
            if (!image) {
                reply("error " + image.error().debug());
            } else if (!write_file(*argument, *image)) {
                reply("error cannot write " + *argument);
            } else {
                reply("stopped " + std::to_string(image->size()));
            }
        } else if (command == "drop") {
            stream.reset();
            reply("dropped");
        } else {
            reply("unknown command");
        }
    }
    return 0;
}
