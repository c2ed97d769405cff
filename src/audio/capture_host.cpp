// Device choice and the microphone list, over any capture layer.
#include "audio/capture_host.h"

#include <algorithm>

#include "runtime/text.h"

namespace tarnwick::audio {

std::string_view sample_format_name(SampleFormat format) {
    // Every enumerator returns here; the fallback below is reached only by a value outside the
    // enumeration.
    switch (format) {
        case SampleFormat::F32: return "F32";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I8: return "I8";
        case SampleFormat::U8: return "U8";
    }
    return "unknown";
}

std::optional<InputDevice> choose_input_device(CaptureHost& host, const std::optional<std::string>& requested) {
    // If enumeration fails or no readable name matches, control falls through to the default
    // device, so a vanished microphone still records.
    if (requested && *requested != "default" && !runtime::is_blank(*requested)) {
        if (auto devices = host.input_devices()) {
            for (const InputDevice& device : *devices) {
                if (device.name && *device.name == *requested) return device;
            }
        }
    }
    return host.default_input_device();
}

std::vector<std::string> list_input_devices(CaptureHost& host) {
    std::vector<std::string> names;
    auto devices = host.input_devices();
    if (!devices) return names;
    for (const InputDevice& device : *devices) {
        if (!device.name) continue;
        // A linear search over the names kept so far preserves the host's order with first
        // occurrences; the cost grows with the square of the device count.
        if (std::find(names.begin(), names.end(), *device.name) == names.end()) names.push_back(*device.name);
    }
    return names;
}

}  // namespace tarnwick::audio
