// macOS native shell entry points: the application with its main menu, the main window (a WKWebView on the settings
// page) and the HUD panel, run on the main thread; the show and hide entry points may be called from any thread and
// hand their work to the main queue (work queued before the event loop runs is done once it runs).
// Frameworks: AppKit, WebKit, Foundation (with the main dispatch queue).
#import "platform/macos/macos_shell.h"

#include "platform/native_shell.h"

#include <dispatch/dispatch.h>

namespace {

constexpr CGFloat kMinimumWidth = 640;
constexpr CGFloat kMinimumHeight = 480;

NSString* string_from(const char* utf8) {
    NSString* text = utf8 != nullptr ? [NSString stringWithUTF8String:utf8] : nil;
    return text != nil ? text : @"";
}

WKWebView* create_main_web_view(NSWindow* window, NSString* url) {
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    // The web inspector stays available from the page's context menu.
    [configuration.preferences setValue:@YES forKey:@"developerExtrasEnabled"];
    NSView* content = window.contentView;
    WKWebView* web_view = [[WKWebView alloc] initWithFrame:content.bounds configuration:configuration];
    [configuration release];
    web_view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    [web_view setValue:@NO forKey:@"drawsBackground"];
    tarnwick::platform::macos::attach_web_delegate(web_view);
    NSURL* address = [NSURL URLWithString:url];
    if (address != nil) [web_view loadRequest:[NSURLRequest requestWithURL:address]];
    [content addSubview:web_view];
    return web_view;
}

}  // namespace

namespace tarnwick::platform {

namespace macos {

ShellWindows& windows() {
    static ShellWindows shell_windows;
    return shell_windows;
}

void attach_web_delegate(WKWebView* web_view) {
    if (TarnwickWebDelegate* delegate = windows().web_delegate) {
        web_view.UIDelegate = delegate;
        web_view.navigationDelegate = delegate;
    }
}

namespace {

// The activity held while a dictation runs: from the HUD's show until a moment after it hides (the paste comes
// after the hide); nil otherwise. Main thread only.
id<NSObject> DICTATION_ACTIVITY = nil;
// Moves on at every show, so that the end scheduled by an earlier hide leaves a new dictation's activity alone.
unsigned long long DICTATION_GENERATION = 0;
// Long enough for the paste that follows the hide (its pauses add up to about a third of a second).
constexpr int64_t kActivityTailNs = 2LL * 1000 * 1000 * 1000;

}  // namespace

// A dictation is user-initiated work: App Nap must not throttle its timers (the recording's, the upload's, the
// paste's pauses) while Tarnwick has no visible window. Nothing is held between dictations, so an idle Tarnwick naps
// like any background application; the variant that lets the Mac idle-sleep, since a dictation the user left
// running must not keep the Mac awake. Not latency-critical: nothing here needs more timer precision than a key
// press does.
void begin_dictation_activity() {
    ++DICTATION_GENERATION;
    if (DICTATION_ACTIVITY != nil) return;
    DICTATION_ACTIVITY = [[[NSProcessInfo processInfo]
        beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                          reason:@"Dictation in progress"] retain];
}

void end_dictation_activity() {
    if (DICTATION_ACTIVITY == nil) return;
    [[NSProcessInfo processInfo] endActivity:DICTATION_ACTIVITY];
    [DICTATION_ACTIVITY release];
    DICTATION_ACTIVITY = nil;
}

void end_dictation_activity_soon() {
    const unsigned long long generation = DICTATION_GENERATION;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kActivityTailNs), dispatch_get_main_queue(), ^{
      if (generation == DICTATION_GENERATION) end_dictation_activity();
    });
}

void activate_application() {
    // Deprecated from macOS 14 in favour of -activate, which older systems lack; kept so one binary serves 12 and up
    // and a warnings-as-errors build on a newer SDK still passes.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
}

void bring_to_front(NSWindow* window) {
    [window makeKeyAndOrderFront:nil];
    activate_application();
}

}  // namespace macos

void run_native_window(const char* url, const char* title, int width, int height) {
    @autoreleasepool {
        NSString* title_text = string_from(title);
        NSApplication* application = [NSApplication sharedApplication];
        [application setActivationPolicy:NSApplicationActivationPolicyRegular];

        NSMenu* menu = macos::build_main_menu(title_text);
        application.mainMenu = menu;
        [menu release];

        TarnwickAppDelegate* delegate = [[TarnwickAppDelegate alloc] init];
        application.delegate = delegate;
        macos::windows().web_delegate =
            [[TarnwickWebDelegate alloc] initWithAppAddress:[NSURL URLWithString:string_from(url)]];
        const NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                        NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;  // 15
        NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, width, height)
                                                       styleMask:style
                                                         backing:NSBackingStoreBuffered
                                                           defer:NO];
        // The window is hidden, never destroyed: a close that AppKit lets through must not free the window the
        // Dock icon and the open route bring back.
        window.releasedWhenClosed = NO;
        window.title = title_text;
        window.contentMinSize = NSMakeSize(kMinimumWidth, kMinimumHeight);
        [window center];
        window.delegate = delegate;
        window.backgroundColor = [NSColor colorWithCalibratedRed:11.0 / 255.0
                                                           green:13.0 / 255.0
                                                            blue:19.0 / 255.0
                                                           alpha:1.0];

        WKWebView* web_view = create_main_web_view(window, string_from(url));

        delegate.window = window;
        delegate.webView = web_view;
        macos::windows().main_window = window;
        macos::windows().hud_panel = macos::create_hud_panel();

        macos::install_key_monitors();
        macos::track_paste_key();
        macos::watch_audio_devices();
        macos::bring_to_front(window);

        [application run];

        macos::end_dictation_activity();

        [macos::windows().hud_panel release];
        macos::windows().hud_panel = nil;
        macos::windows().main_window = nil;
        application.delegate = nil;
        [web_view release];
        [window release];
        [delegate release];
        [macos::windows().web_delegate release];
        macos::windows().web_delegate = nil;
    }
}

void show_hud() {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (TarnwickHUDPanel* panel = macos::windows().hud_panel) {
          macos::begin_dictation_activity();
          macos::place_hud(panel);
          [panel orderFrontRegardless];
      }
    });
}

void hide_hud() {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (TarnwickHUDPanel* panel = macos::windows().hud_panel) [panel orderOut:nil];
      macos::end_dictation_activity_soon();
    });
}

void show_main_window() {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (NSWindow* window = macos::windows().main_window) macos::bring_to_front(window);
    });
}

void hide_main_window() {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (NSWindow* window = macos::windows().main_window) [window orderOut:nil];
    });
}

PasteRouteStatus paste_route_status() {
    return {"macOS", "general pasteboard", "Core Graphics events", ""};
}
const char* os_name() {
    return "macos";
}
const char* os_display_name() {
    return "macOS";
}

}  // namespace tarnwick::platform
