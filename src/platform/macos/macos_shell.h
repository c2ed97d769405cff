// AppKit + WebKit pieces of the macOS native shell, shared between its files. Everything here runs on the main thread
// unless a comment says otherwise. Objective-C++ with manual reference counting (no ARC): whoever allocates releases.
// Frameworks: AppKit, WebKit, Foundation.
#pragma once

#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

// Application and main-window delegate: the close and quit decisions and the Dock's reopen. Created once, lives for
// the whole run.
@interface TarnwickAppDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate> {
    NSWindow* _window;
    WKWebView* _webView;
}
@property(strong, nonatomic) NSWindow* window;
@property(strong, nonatomic) WKWebView* webView;
@end

// UI and navigation delegate of both web views: alert()/confirm() as modal alerts; new windows and addresses outside
// the app's origin go to the default browser. The web views do not retain their delegates: one object lives for the
// whole run.
@interface TarnwickWebDelegate : NSObject <WKUIDelegate, WKNavigationDelegate> {
    NSURL* _appAddress;
}
// `address` is any URL of the app's own pages; its scheme, host and port are the origin that stays in the views.
- (instancetype)initWithAppAddress:(NSURL*)address;
@end

// The HUD: a borderless floating panel that never becomes the key or the main window, so typing stays with the
// application that had the focus.
@interface TarnwickHUDPanel : NSPanel
@end

namespace tarnwick::platform::macos {

// The shell's windows, written once by run_native_window before the event loop starts and read only by main-queue
// work afterwards. Empty (nil) before.
struct ShellWindows {
    TarnwickHUDPanel* hud_panel = nil;
    NSWindow* main_window = nil;
    TarnwickWebDelegate* web_delegate = nil;
};
ShellWindows& windows();

// The application, Edit and Window menus; the application menu is titled `title`. The caller owns the result.
NSMenu* build_main_menu(NSString* title);

// The HUD panel, hidden, its web view loading the HUD page. The caller owns the result.
TarnwickHUDPanel* create_hud_panel();

// Moves the HUD to the bottom centre of the screen the mouse pointer is on now; called before each show.
void place_hud(TarnwickHUDPanel* panel);

// Follows the keyboard layout for the paste keys: finds the key that types "v" with Command now and again at each
// input-source change. Installed once, on the main thread.
void track_paste_key();

// Reads the audio devices anew whenever one comes or goes or the default input changes (while no recording stream is
// open). Installed once, from any thread.
void watch_audio_devices();

// The App Nap activity of a dictation: begun when the HUD shows, ended a moment after it hides (and at the end of the
// run). Main thread only.
void begin_dictation_activity();
void end_dictation_activity();
void end_dictation_activity_soon();

// Activates the application ignoring other applications (the one call for macOS 12 to 14 and later).
void activate_application();

// The global and local keyboard monitors feeding the key handlers; installed once, kept for the whole run.
void install_key_monitors();

// Gives `web_view` the shared web delegate (links, navigations and script dialogs), once it exists.
void attach_web_delegate(WKWebView* web_view);

// Makes `window` key, orders it front and activates the application ignoring other applications.
void bring_to_front(NSWindow* window);

}  // namespace tarnwick::platform::macos
