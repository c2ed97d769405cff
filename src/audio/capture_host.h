// The audio capture layer as the recording engine sees it: the host's input devices, the default input device, a
// device's default input configuration and input streams. PortAudio implements it (portaudio_host.h); unit tests
// use a fake. Calls come from the core-engine thread; stream callbacks arrive on the layer's own thread.
#pragma once

#include "runtime/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::audio {

struct InputDevice {
    int index = -1;                   // the layer's own device number
    std::optional<std::string> name;  // absent when the layer cannot read it
};

enum class SampleFormat { F32, I16, I32, I24, I8, U8 };
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// Receives what a live stream delivers. Implemented by the recording engine; called on the layer's thread.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    virtual void on_buffer(std::span<const float> interleaved) = 0;
    virtual void on_buffer(std::span<const std::int16_t> interleaved) = 0;
    // A stream error, such as the device disappearing; the layer has stopped delivering buffers.
    virtual void on_error(const runtime::Error& error) = 0;
};

// A built input stream. Dropping it stops and closes the stream; after that no callback runs.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual runtime::Status start() = 0;
};

class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    // The host's devices that support input, in the host's order.
    virtual runtime::Result<std::vector<InputDevice>> input_devices() = 0;
    virtual std::optional<InputDevice> default_input_device() = 0;
    virtual runtime::Result<InputConfig> default_input_config(const InputDevice& device) = 0;
    // Builds (does not start) a stream with the layer's default buffer size; `sink` is kept alive by the stream.
    virtual runtime::Result<std::unique_ptr<CaptureStream>> build_input_stream(const InputDevice& device,
                                                                               const InputConfig& config,
                                                                               std::shared_ptr<CaptureSink> sink) = 0;
    // Reads the host's devices anew (a microphone plugged in, a changed default, a device back with a new identity
    // after sleep), which the layer may only do while none of its streams is open. True when the list was re-read;
    // false, and the list as it was, when a stream is open or the layer cannot. Earlier InputDevice values are
    // stale afterwards.
    virtual bool refresh_devices() { return false; }
};

// The device a recording should use: the first input device named exactly `requested` (byte for byte; devices
// whose name is unreadable are skipped) unless `requested` is absent, "default" or blank; otherwise, or when none
// matches, the host's default input device. Nothing when there is no device at all.
std::optional<InputDevice> choose_input_device(CaptureHost& host, const std::optional<std::string>& requested);

// Input device names in the host's order, each once (first occurrence wins); unreadable names skipped; empty
// when the host cannot enumerate.
std::vector<std::string> list_input_devices(CaptureHost& host);

}  // namespace tarnwick::audio
