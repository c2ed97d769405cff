// Permission queries and System Settings links: accessibility trust (ApplicationServices), the microphone
// authorisation (AVFoundation) and the Globe key's own action (Core Foundation preferences of the keyboard system).
// The checks run on the calling thread and only query the system; the links open on the main queue. Frameworks:
// ApplicationServices, AVFoundation, AppKit, CoreFoundation, Foundation.
#import <AVFoundation/AVFoundation.h>
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <CoreFoundation/CoreFoundation.h>

#include "platform/key_source.h"
#include "platform/native_shell.h"

#include <dispatch/dispatch.h>

#include <optional>
#include <string>

namespace {

NSString* const kAccessibilityPane = @"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
NSString* const kMicrophonePane = @"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

// AXIsProcessTrustedWithOptions with the prompt option; false asks quietly, true lets macOS show its prompt.
bool accessibility_trusted(bool prompt) {
    @autoreleasepool {
        NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : (prompt ? @YES : @NO)};
        return AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
    }
}

// Main thread.
void open_url_now(NSString* address) {
    if (NSURL* url = [NSURL URLWithString:address]) [[NSWorkspace sharedWorkspace] openURL:url];
}

// The callers' threads (the server's runtime) have no autorelease pool of their own and live for the whole run: each
// query drains its own, or what the system autoreleases would pile up with every permission poll.
AVAuthorizationStatus microphone_status() {
    @autoreleasepool {
        return [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio];
    }
}

// The keyboard system's setting "Press 🌐 key to": 0 do nothing, 1 change the input source, 2 show the emoji
// viewer, 3 start the system's dictation. Absent when the user never changed it: the system's default then applies,
// which is not "Do Nothing".
std::optional<long> globe_key_usage() {
    CFTypeRef value = CFPreferencesCopyAppValue((__bridge CFStringRef) @"AppleFnUsageType",
                                                (__bridge CFStringRef) @"com.apple.HIToolbox");
    if (value == nullptr) return std::nullopt;
    std::optional<long> usage;
    long number = 0;
    if (CFGetTypeID(value) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongType, &number)) {
        usage = number;
    }
    CFRelease(value);
    return usage;
}

}  // namespace

namespace tarnwick::platform {

void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility != nullptr) *accessibility = accessibility_trusted(false);
    if (microphone != nullptr) *microphone = microphone_status() == AVAuthorizationStatusAuthorized;
}

// Only the first request shows macOS's prompt; after a refusal the settings pane is the only way (open below).
void request_microphone_permission() {
    if (microphone_status() != AVAuthorizationStatusNotDetermined) return;
    @autoreleasepool {
        [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                                 completionHandler:^(BOOL granted) {
                                   NSLog(@"[Tarnwick] Microphone access request result: %d", granted ? 1 : 0);
                                 }];
    }
}

void open_accessibility_settings() {
    dispatch_async(dispatch_get_main_queue(), ^{
      (void)accessibility_trusted(true);  // macOS shows its own prompt while the application is not trusted yet
      open_url_now(kAccessibilityPane);
    });
}

// The pane is opened only once access was refused (or a profile restricts it): before the first answer macOS shows its
// own prompt, and the pane opened over it would hide the question being asked.
void open_microphone_settings() {
    const AVAuthorizationStatus status = microphone_status();
    if (status != AVAuthorizationStatusDenied && status != AVAuthorizationStatusRestricted) return;
    dispatch_async(dispatch_get_main_queue(), ^{
      open_url_now(kMicrophonePane);
    });
}

MicrophoneAccess microphone_access() {
    switch (microphone_status()) {
        case AVAuthorizationStatusAuthorized: return MicrophoneAccess::Allowed;
        case AVAuthorizationStatusNotDetermined: return MicrophoneAccess::NotAsked;
        case AVAuthorizationStatusDenied:
        case AVAuthorizationStatusRestricted: return MicrophoneAccess::Blocked;
    }
    return MicrophoneAccess::Blocked;
}

const char* microphone_allow_hint() { return "System Settings > Privacy & Security > Microphone: turn on Tarnwick"; }

std::string globe_key_action() {
    const std::optional<long> usage = globe_key_usage();
    // Never written: the system's default acts on the key (the page warns only while the hold key is Fn).
    if (!usage) return "default";
    if (*usage == 0) return {};
    switch (*usage) {
        case 1: return "input_source";
        case 2: return "emoji";
        case 3: return "dictation";
        default: return "other";
    }
}

KeyInputSupport key_input_support() {
    // Both the event tap and posted events need the accessibility trust; the display is always there.
    const bool trusted = accessibility_trusted(false);
    return KeyInputSupport{true, trusted, trusted, "", ""};
}

}  // namespace tarnwick::platform
