// TarnwickAppDelegate: the close and quit decisions, the Dock icon's reopen, and the end of the process. The decision
// table itself is ui/exit_decision (decide_exit_request): the close button (and Cmd+W) follows the stored exit
// behaviour or asks with the prompt and its "Remember my choice" check box; Quit from the menu, Cmd+Q, the Dock, a
// logout or a shutdown always quits. Main thread only. Frameworks: AppKit.
#import "platform/macos/macos_shell.h"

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
using tarnwick::ui::ExitRequest;
using tarnwick::ui::ExitVerdict;
using tarnwick::ui::PromptChoice;

std::string stored_exit_behavior() {
    char* stored = tarnwick_get_exit_behavior();
    std::string behavior = tarnwick::ui::exit_behavior_or_prompt(stored);
    if (stored != nullptr) tarnwick_free_string(stored);
    return behavior;
}

// The modal prompt: "Keep in Background" (default), "Fully Close", "Cancel", and the suppression check box. The
// application is activated first, so that the prompt never opens unseen behind another application's window.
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

// The close button's prompt; a remembered answer is stored before it is acted on.
ExitDecision ask_and_remember() {
    ExitDecision answered = ask_user(ExitPoint::CloseWindow);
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

// The window is never closed for real: it is hidden, kept, or the application ends with it. A quit goes through
// terminate:, whose applicationShouldTerminate: lets it through at once (no second question).
- (BOOL)windowShouldClose:(NSWindow*)sender {
    switch (tarnwick::ui::decide_exit_request(ExitRequest::CloseButton, stored_exit_behavior())) {
        case ExitVerdict::Hide:
            [sender orderOut:nil];
            return NO;
        case ExitVerdict::Quit:
            [NSApp terminate:self];
            return NO;
        case ExitVerdict::Ask:
            break;
    }
    switch (ask_and_remember().action) {
        case ExitAction::HideWindow:
            [sender orderOut:nil];
            break;
        case ExitAction::RequestTerminate:
        case ExitAction::Terminate:
            [NSApp terminate:self];
            break;
        case ExitAction::Nothing:
            break;
    }
    return NO;
}

// Quit from the menu, Cmd+Q, the Dock's Quit, a logout or shutdown, and the close button's own quit.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    switch (tarnwick::ui::decide_exit_request(ExitRequest::QuitCommand, stored_exit_behavior())) {
        case ExitVerdict::Quit:
            return NSTerminateNow;
        case ExitVerdict::Hide:
            if (self.window != nil) [self.window orderOut:nil];
            return NSTerminateCancel;
        case ExitVerdict::Ask:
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
