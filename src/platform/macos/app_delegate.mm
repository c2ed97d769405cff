// TarnwickAppDelegate: the close and quit decisions (stored exit behaviour, else the prompt with its "Remember my
// choice" check box) and the Dock icon's reopen. The decision table itself is ui/exit_decision; this file asks AppKit.
// Main thread only. Frameworks: AppKit.
#import "platform/macos/macos_shell.h"

#include "config/app_config.h"
#include "ui/exit_decision.h"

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

// The modal prompt: "Keep in Background" (default), "Fully Close", "Cancel", and the suppression check box.
ExitDecision ask_user(ExitPoint point) {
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
            // Passes through applicationShouldTerminate:, which may ask again ("Quit Tarnwick?").
            [NSApp terminate:self];
            return YES;
        case ExitAction::Nothing:
            break;
    }
    return NO;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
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

- (void)applicationWillTerminate:(NSNotification*)notification {
    (void)notification;
}

@end
