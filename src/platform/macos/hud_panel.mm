// The HUD panel: 440 x 80 points, horizontally centred on the visible frame of the screen under the mouse pointer and
// 60 points above its bottom, floating, transparent, click-through, on every space; its web view shows the HUD page.
// Created hidden and kept loaded for the whole run; placed again at each show, since screens come and go and the
// user dictates on whichever screen they work on. Main thread only. Frameworks: AppKit, WebKit.
#import "platform/macos/macos_shell.h"

namespace {

constexpr CGFloat kHudWidth = 440;
constexpr CGFloat kHudHeight = 80;
constexpr CGFloat kHudBottomMargin = 60;
constexpr CGFloat kFallbackScreenWidth = 1440;
NSString* const kHudUrl = @"http://127.0.0.1:19842/hud";

}  // namespace

@implementation TarnwickHUDPanel

- (BOOL)canBecomeKeyWindow {
    return NO;
}

- (BOOL)canBecomeMainWindow {
    return NO;
}

@end

namespace tarnwick::platform::macos {

namespace {

// The screen the mouse pointer is on (both in the global coordinates whose origin is the primary screen's lower left
// corner), else the main screen.
NSScreen* screen_under_pointer() {
    const NSPoint pointer = [NSEvent mouseLocation];
    for (NSScreen* screen in [NSScreen screens]) {
        if (NSPointInRect(pointer, screen.frame)) return screen;
    }
    return [NSScreen mainScreen];
}

NSRect hud_frame() {
    NSRect area = NSMakeRect(0, 0, kFallbackScreenWidth, 0);
    if (NSScreen* screen = screen_under_pointer()) area = screen.visibleFrame;
    return NSMakeRect(area.origin.x + (area.size.width - kHudWidth) / 2, area.origin.y + kHudBottomMargin, kHudWidth,
                      kHudHeight);
}

}  // namespace

void place_hud(TarnwickHUDPanel* panel) {
    [panel setFrame:hud_frame() display:NO];
}

TarnwickHUDPanel* create_hud_panel() {
    TarnwickHUDPanel* panel = [[TarnwickHUDPanel alloc] initWithContentRect:hud_frame()
                                                                  styleMask:NSWindowStyleMaskNonactivatingPanel
                                                                    backing:NSBackingStoreBuffered
                                                                      defer:NO];
    panel.level = NSFloatingWindowLevel;
    panel.opaque = NO;
    panel.backgroundColor = [NSColor clearColor];
    panel.hasShadow = NO;
    panel.ignoresMouseEvents = YES;
    // The HUD is shown while another application is in front (the one being dictated into); a panel would otherwise
    // hide whenever Tarnwick itself is not the active application.
    panel.hidesOnDeactivate = NO;
    // Full-screen auxiliary: the panel also shows over another application's full-screen window.
    panel.collectionBehavior = NSWindowCollectionBehaviorCanJoinAllSpaces | NSWindowCollectionBehaviorStationary |
                               NSWindowCollectionBehaviorIgnoresCycle | NSWindowCollectionBehaviorFullScreenAuxiliary;

    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    WKWebView* web_view = [[WKWebView alloc] initWithFrame:NSMakeRect(0, 0, kHudWidth, kHudHeight)
                                             configuration:configuration];
    [web_view setValue:@NO forKey:@"drawsBackground"];
    attach_web_delegate(web_view);
    web_view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    [web_view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:kHudUrl]]];
    [panel.contentView addSubview:web_view];
    [web_view release];
    [configuration release];

    [panel orderOut:nil];
    return panel;
}

}  // namespace tarnwick::platform::macos
