// Follows the system's audio devices (Core Audio property listeners on the system object): a microphone plugged in or
// removed, and a changed default input. PortAudio reads the device list only when it starts, so each change reads it
// again through the capture layer, which it can only do while no recording stream is open; a change that comes while
// one is open is applied once it has closed. Frameworks: CoreAudio, Foundation.
#import <CoreAudio/CoreAudio.h>
#import <Foundation/Foundation.h>

#include "audio/portaudio_host.h"
#include "platform/macos/macos_shell.h"
#include "runtime/logging.h"

#include <dispatch/dispatch.h>

namespace tarnwick::platform::macos {
namespace {

// How long to wait before trying again while a recording keeps the device list from being read anew.
constexpr int64_t kRetryWhileRecordingNs = 1'000'000'000;

// The watch's own serial queue: listener blocks and refreshes run there, never on Core Audio's notification thread
// (which must not be held up) nor on the main thread.
dispatch_queue_t watch_queue() {
    static dispatch_queue_t queue = dispatch_queue_create("app.tarnwick.audio-devices", DISPATCH_QUEUE_SERIAL);
    return queue;
}

// Touched on the watch queue only: one refresh is pending for any number of changes that come together.
bool REFRESH_PENDING = false;

void refresh_when_idle() {
    if (audio::portaudio_host()->refresh_devices()) {
        REFRESH_PENDING = false;
        runtime::logger("tarnwick_engine::audio")->info("Audio devices changed: the device list was read again");
        return;
    }
    // A recording holds a stream open; it keeps its device, and the list is read once it has ended.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kRetryWhileRecordingNs), watch_queue(), ^{
      refresh_when_idle();
    });
}

void on_devices_changed() {
    if (REFRESH_PENDING) return;
    REFRESH_PENDING = true;
    refresh_when_idle();
}

bool listen(AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    const OSStatus status = AudioObjectAddPropertyListenerBlock(
        kAudioObjectSystemObject, &address, watch_queue(), ^(UInt32, const AudioObjectPropertyAddress*) {
          on_devices_changed();
        });
    return status == noErr;
}

}  // namespace

void watch_audio_devices() {
    const bool devices = listen(kAudioHardwarePropertyDevices);
    const bool default_input = listen(kAudioHardwarePropertyDefaultInputDevice);
    if (!devices || !default_input) {
        runtime::logger("tarnwick_engine::audio")
            ->warn("Audio device changes cannot be followed: a microphone plugged in later shows after a failed "
                   "start or a visit to the settings page");
    }
}

}  // namespace tarnwick::platform::macos
