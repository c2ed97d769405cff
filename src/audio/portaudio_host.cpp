// PortAudio capture layer: the default host API's input devices, default input configuration (the device's default
// rate, at most two channels, 32-bit float unless only 16-bit is offered) and RAII input streams.
#include "audio/portaudio_host.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "audio/sound_library_noise.h"

namespace tarnwick::audio {
namespace {

// PortAudio's control functions are not thread-safe; every call outside the stream callbacks takes this lock.
std::mutex PA_MUTEX;

runtime::Error pa_error(PaError code) { return runtime::Error(Pa_GetErrorText(code)); }

struct StreamContext {
    std::shared_ptr<CaptureSink> sink;
    unsigned channels = 1;
    SampleFormat format = SampleFormat::F32;
    std::atomic<bool> closing{false};
};

int capture_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
    auto* context = static_cast<StreamContext*>(user);
    if (input == nullptr) return paContinue;
    const std::size_t count = static_cast<std::size_t>(frames) * context->channels;
    try {
        if (context->format == SampleFormat::I16) {
            context->sink->on_buffer(std::span(static_cast<const std::int16_t*>(input), count));
        } else {
            context->sink->on_buffer(std::span(static_cast<const float*>(input), count));
        }
    } catch (...) {
        // Out of memory while growing the recording: this buffer is lost, the stream carries on.
    }
    return paContinue;
}

// PortAudio ends a stream on its own only when the device fails (for instance when it disappears); a stream we
// close ourselves is marked first.
void finished_callback(void* user) {
    auto* context = static_cast<StreamContext*>(user);
    if (context->closing.load()) return;
    try {
        context->sink->on_error(runtime::Error("the input stream stopped: the device failed or disappeared"));
    } catch (...) {
    }
}

// Streams built and not yet closed, under PA_MUTEX: PortAudio may only be initialised again while there are none.
int OPEN_STREAMS = 0;

class PortAudioStream final : public CaptureStream {
public:
    PortAudioStream(PaStream* stream, std::unique_ptr<StreamContext> context)
        : stream_(stream), context_(std::move(context)) {}

    ~PortAudioStream() override {
        context_->closing.store(true);
        std::lock_guard lock(PA_MUTEX);
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        --OPEN_STREAMS;
    }

    runtime::Status start() override {
        std::lock_guard lock(PA_MUTEX);
        if (PaError err = Pa_StartStream(stream_); err != paNoError) return runtime::fail(pa_error(err));
        return {};
    }

private:
    PaStream* stream_;
    std::unique_ptr<StreamContext> context_;
};

PaSampleFormat to_pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return paFloat32;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::I24: return paInt24;
        case SampleFormat::I8: return paInt8;
        case SampleFormat::U8: return paUInt8;
    }
    return paFloat32;
}

class PortAudioHost final : public CaptureHost, public SoundOutput {
public:
    PortAudioHost() {
        silence_sound_library_noise();
        initialised_ = Pa_Initialize() == paNoError;
    }

    runtime::Result<std::vector<InputDevice>> input_devices() override {
        std::lock_guard lock(PA_MUTEX);
        if (!initialised_) return runtime::fail("the audio system is not available");
        const PaHostApiIndex api = Pa_GetDefaultHostApi();
        const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
        if (info == nullptr) return runtime::fail("no default audio host");
        std::vector<InputDevice> devices;
        for (int i = 0; i < info->deviceCount; ++i) {
            const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
            const PaDeviceInfo* device = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
            if (device == nullptr || device->maxInputChannels <= 0) continue;
            devices.push_back(describe(index, device));
        }
        return devices;
    }

    std::optional<InputDevice> default_input_device() override {
        std::lock_guard lock(PA_MUTEX);
        if (!initialised_) return std::nullopt;
        const PaHostApiIndex api = Pa_GetDefaultHostApi();
        const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
        if (info == nullptr || info->defaultInputDevice == paNoDevice) return std::nullopt;
        const PaDeviceInfo* device = Pa_GetDeviceInfo(info->defaultInputDevice);
        if (device == nullptr || device->maxInputChannels <= 0) return std::nullopt;
        return describe(info->defaultInputDevice, device);
    }

    runtime::Result<InputConfig> default_input_config(const InputDevice& device) override {
        std::lock_guard lock(PA_MUTEX);
        const PaDeviceInfo* info = initialised_ ? Pa_GetDeviceInfo(device.index) : nullptr;
        if (info == nullptr) return runtime::fail("the device is no longer available");
        if (info->maxInputChannels <= 0) return runtime::fail("the device has no input channels");
        if (!(info->defaultSampleRate >= 1.0)) return runtime::fail("the device reports no sample rate");
        InputConfig config;
        config.sample_rate_hz = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        // Sound servers' ALSA devices report dozens of channels; a microphone has one or two.
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        PaError first_error = paNoError;
        for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I24,
                                    SampleFormat::I8, SampleFormat::U8}) {
            PaStreamParameters params = parameters(device.index, config.channels, format, info);
            const PaError err = Pa_IsFormatSupported(&params, nullptr, info->defaultSampleRate);
            if (err == paFormatIsSupported) {
                config.format = format;
                return config;
            }
            if (first_error == paNoError) first_error = err;
        }
        return runtime::fail(pa_error(first_error));
    }

    runtime::Result<std::unique_ptr<CaptureStream>> build_input_stream(const InputDevice& device,
                                                                       const InputConfig& config,
                                                                       std::shared_ptr<CaptureSink> sink) override {
        std::lock_guard lock(PA_MUTEX);
        const PaDeviceInfo* info = initialised_ ? Pa_GetDeviceInfo(device.index) : nullptr;
        if (info == nullptr) return runtime::fail("The requested device is not available");
        auto context = std::make_unique<StreamContext>();
        context->sink = std::move(sink);
        context->channels = std::max<unsigned>(config.channels, 1);
        context->format = config.format;
        const PaStreamParameters params = parameters(device.index, config.channels, config.format, info);
        PaStream* stream = nullptr;
        PaError err = Pa_OpenStream(&stream, &params, nullptr, static_cast<double>(config.sample_rate_hz),
                                    paFramesPerBufferUnspecified, paNoFlag, capture_callback, context.get());
        if (err != paNoError) return runtime::fail(pa_error(err));
        err = Pa_SetStreamFinishedCallback(stream, finished_callback);
        if (err != paNoError) {
            Pa_CloseStream(stream);
            return runtime::fail(pa_error(err));
        }
        ++OPEN_STREAMS;
        return std::make_unique<PortAudioStream>(stream, std::move(context));
    }

    bool refresh_devices() override {
        std::lock_guard lock(PA_MUTEX);
        if (OPEN_STREAMS > 0) return false;
        // PortAudio reads the host's devices only when it is initialised: terminating and initialising again is its
        // one way to see a microphone that came or went.
        if (initialised_) Pa_Terminate();
        initialised_ = Pa_Initialize() == paNoError;
        return initialised_;
    }

    runtime::Status play(const std::function<std::span<const float>(std::uint32_t rate_hz)>& pcm_at) override {
        std::uint32_t rate_hz = 0;
        PaStream* stream = nullptr;
        if (auto opened = open_output(rate_hz); !opened) {
            return runtime::fail(opened.error());
        } else {
            stream = *opened;
        }
        // Writing and draining hold no lock: they wait on the device for as long as the cue lasts, and a recording
        // opened meanwhile must not wait for them.
        const std::span<const float> pcm = pcm_at(rate_hz);
        PaError err = Pa_WriteStream(stream, pcm.data(), static_cast<unsigned long>(pcm.size()));
        // An underflow only means the device waited for samples a moment: the cue is still played out.
        if (err == paOutputUnderflowed) err = paNoError;
        const PaError stopped = Pa_StopStream(stream);  // returns once the buffered samples have been played
        std::lock_guard lock(PA_MUTEX);
        Pa_CloseStream(stream);
        --OPEN_STREAMS;
        if (err != paNoError) return runtime::fail(pa_error(err));
        if (stopped != paNoError) return runtime::fail(pa_error(stopped));
        return {};
    }

private:
    // Opens and starts a blocking mono output stream on the default output device, at the device's own rate.
    runtime::Result<PaStream*> open_output(std::uint32_t& rate_hz) {
        std::lock_guard lock(PA_MUTEX);
        if (!initialised_) return runtime::fail("the audio system is not available");
        const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info = device != paNoDevice ? Pa_GetDeviceInfo(device) : nullptr;
        if (info == nullptr || info->maxOutputChannels <= 0) return runtime::fail("No audio output device found");
        if (!(info->defaultSampleRate >= 1.0)) return runtime::fail("the output device reports no sample rate");
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        // A cue is no conversation: a roomy buffer that a busy machine does not run dry (a cue broken into pieces)
        // matters more than a few milliseconds of delay, which the recording's mute covers anyway.
        params.suggestedLatency = info->defaultHighOutputLatency;
        PaStream* stream = nullptr;
        PaError err = Pa_OpenStream(&stream, nullptr, &params, info->defaultSampleRate, paFramesPerBufferUnspecified,
                                    paNoFlag, nullptr, nullptr);
        if (err != paNoError) return runtime::fail(pa_error(err));
        if (err = Pa_StartStream(stream); err != paNoError) {
            Pa_CloseStream(stream);
            return runtime::fail(pa_error(err));
        }
        ++OPEN_STREAMS;
        rate_hz = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        return stream;
    }

    static InputDevice describe(PaDeviceIndex index, const PaDeviceInfo* device) {
        InputDevice result;
        result.index = index;
        if (device->name != nullptr) result.name = std::string(device->name);
        return result;
    }

    static PaStreamParameters parameters(PaDeviceIndex index, unsigned channels, SampleFormat format,
                                         const PaDeviceInfo* info) {
        PaStreamParameters params{};
        params.device = index;
        params.channelCount = static_cast<int>(channels);
        params.sampleFormat = to_pa_format(format);
        params.suggestedLatency = info->defaultLowInputLatency;
        params.hostApiSpecificStreamInfo = nullptr;
        return params;
    }

    bool initialised_ = false;
};

}  // namespace

namespace {

std::shared_ptr<PortAudioHost> the_host() {
    // Never terminated: PortAudio stays initialised for the life of the process.
    static const std::shared_ptr<PortAudioHost> HOST = std::make_shared<PortAudioHost>();
    return HOST;
}

}  // namespace

std::shared_ptr<CaptureHost> portaudio_host() { return the_host(); }

std::shared_ptr<SoundOutput> portaudio_output() { return the_host(); }

}  // namespace tarnwick::audio
