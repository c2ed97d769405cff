// Permission queries and System Settings links: accessibility trust (ApplicationServices) and the microphone
// authorisation (AVFoundation). The checks run on the calling thread and only query the system; the links open on
// the main queue. Frameworks: ApplicationServices, AVFoundation, AppKit, Foundation.
#import <AVFoundation/AVFoundation.h>
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>

#include "platform/key_source.h"
#include "platform/native_shell.h"

#include <dispatch/dispatch.h>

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

KeyInputSupport key_input_support() {
    // Both the event tap and posted events need the accessibility trust; the display is always there.
    const bool trusted = accessibility_trusted(false);
    return KeyInputSupport{true, trusted, trusted, "", ""};
}

}  // namespace tarnwick::platform
