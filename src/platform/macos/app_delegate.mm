// TarnwickAppDelegate: the close and quit decisions (stored exit behaviour, else the prompt with its "Remember my
// choice" check box), the Dock icon's reopen, and the end of the process. The decision table itself is
// ui/exit_decision; this file asks AppKit. A logout, restart or shutdown is never held up by the prompt.
// Main thread only. Frameworks: AppKit, Foundation (Apple events), CoreServices (Apple event codes).
#import "platform/macos/macos_shell.h"

#import <CoreServices/CoreServices.h>

#include "config/app_config.h"
#include "runtime/logging.h"
#include "ui/exit_decision.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using tarnwick::ui::ExitAction;
using tarnwick::ui::ExitDecision;
using tarnwick::ui::ExitPoint;
using tarnwick::ui::PromptChoice;

std::string stored_exit_behavior() {
    char* stored = tarnwick_get_exit_behavior();
    std::string behavior = tarnwick::ui::exit_behavior_or_prompt(stored);
    if (stored != nullptr) tarnwick_free_string(stored);
    return behavior;
}

// The modal prompt: "Keep in Background" (default), "Fully Close", "Cancel", and the suppression check box. The
// application is activated first: a Quit from the Dock's menu comes while another application is active, and the
// prompt would open behind it, unseen, with the quit waiting on it.
ExitDecision ask_user(ExitPoint point) {
    tarnwick::platform::macos::activate_application();
    NSAlert* alert = [[NSAlert alloc] init];
    alert.alertStyle = NSAlertStyleInformational;
    alert.messageText = [NSString stringWithUTF8String:tarnwick::ui::prompt_message(point)];
    alert.informativeText = [NSString stringWithUTF8String:tarnwick::ui::kPromptInformativeText];
    [alert addButtonWithTitle:@"Keep in Background"];
    [alert addButtonWithTitle:@"Fully Close"];
    [alert addButtonWithTitle:@"Cancel"];
    alert.showsSuppressionButton = YES;
    alert.suppressionButton.title = @"Remember my choice";

    const NSModalResponse response = [alert runModal];
    const bool remember = alert.suppressionButton.state == NSControlStateValueOn;
    [alert release];

    PromptChoice choice = PromptChoice::Cancel;
    if (response == NSAlertFirstButtonReturn) {
        choice = PromptChoice::KeepInBackground;
    } else if (response == NSAlertSecondButtonReturn) {
        choice = PromptChoice::FullyClose;
    }
    return tarnwick::ui::decide_after_prompt(point, choice, remember);
}

// True while the quit being decided is the system's own: the Apple event that asks the application to quit names a
// logout, restart or shutdown as its reason. Answering anything but "now" then would abort the user's logout.
bool system_is_ending_session() {
    NSAppleEventDescriptor* event = [[NSAppleEventManager sharedAppleEventManager] currentAppleEvent];
    if (event == nil || event.eventClass != kCoreEventClass || event.eventID != kAEQuitApplication) return false;
    NSAppleEventDescriptor* reason = [event attributeDescriptorForKeyword:kAEQuitReason];
    if (reason == nil) return false;
    switch (reason.typeCodeValue) {
        case kAELogOut:
        case kAEReallyLogOut:
        case kAEShowRestartDialog:
        case kAERestart:
        case kAEShowShutdownDialog:
        case kAEShutDown:
            return true;
        default:
            return false;
    }
}

ExitDecision decide(ExitPoint point) {
    if (std::optional<ExitDecision> decided = tarnwick::ui::decide_without_prompt(point, stored_exit_behavior())) {
        return *decided;
    }
    ExitDecision answered = ask_user(point);
    if (answered.remember) tarnwick_set_exit_behavior(answered.remember->c_str());
    return answered;
}

}  // namespace

@implementation TarnwickAppDelegate

@synthesize window = _window;
@synthesize webView = _webView;

- (void)dealloc {
    [_window release];
    [_webView release];
    [super dealloc];
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
    (void)sender;
    (void)flag;
    if (self.window != nil) tarnwick::platform::macos::bring_to_front(self.window);
    return YES;
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
    const ExitDecision decision = decide(ExitPoint::CloseWindow);
    switch (decision.action) {
        case ExitAction::HideWindow:
            [sender orderOut:nil];
            return NO;
        case ExitAction::RequestTerminate:
        case ExitAction::Terminate:
            // Passes through applicationShouldTerminate:, which may ask again ("Quit Tarnwick?"). A quit that goes
            // ahead ends the process in applicationWillTerminate: and never returns here; returning means it was
            // cancelled, and the window stays as it is.
            [NSApp terminate:self];
            return NO;
        case ExitAction::Nothing:
            break;
    }
    return NO;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    if (system_is_ending_session()) return NSTerminateNow;
    const ExitDecision decision = decide(ExitPoint::Terminate);
    switch (decision.action) {
        case ExitAction::Terminate:
        case ExitAction::RequestTerminate:
            return NSTerminateNow;
        case ExitAction::HideWindow:
            if (self.window != nil) [self.window orderOut:nil];
            return NSTerminateCancel;
        case ExitAction::Nothing:
            break;
    }
    return NSTerminateCancel;
}

// The process ends here, the way the app's own quit route ends it: AppKit would go on to exit(), whose static
// destructors would tear down the loggers, the hotkey state and the key source under the watchdog, tap and engine
// threads that still use them. Files are written atomically as they change, so only the log needs a flush.
- (void)applicationWillTerminate:(NSNotification*)notification {
    (void)notification;
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::_Exit(0);
}

@end
