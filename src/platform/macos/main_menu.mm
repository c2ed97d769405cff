// The main menu: the application menu (About, Hide, Hide Others, Show All, Quit), Edit (Undo, Redo, Cut, Copy, Paste,
// Select All, which the web view needs for its text fields) and Window (Close, Minimize, Zoom, Bring All to Front).
// Main thread only. Frameworks: AppKit.
#import "platform/macos/macos_shell.h"

namespace {

NSMenuItem* add_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
                     NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
    item.keyEquivalentModifierMask = modifiers;
    [menu addItem:item];
    [item release];
    return item;
}

// An untitled bar item carrying `submenu`; the bar retains both.
void add_to_bar(NSMenu* bar, NSMenu* submenu) {
    NSMenuItem* holder = [[NSMenuItem alloc] init];
    holder.submenu = submenu;
    [bar addItem:holder];
    [holder release];
}

}  // namespace

namespace tarnwick::platform::macos {

NSMenu* build_main_menu(NSString* title) {
    NSMenu* bar = [[NSMenu alloc] init];

    NSMenu* app_menu = [[NSMenu alloc] initWithTitle:title];
    add_item(app_menu, [NSString stringWithFormat:@"About %@", title], @selector(orderFrontStandardAboutPanel:), @"");
    [app_menu addItem:[NSMenuItem separatorItem]];
    add_item(app_menu, [NSString stringWithFormat:@"Hide %@", title], @selector(hide:), @"h");
    add_item(app_menu, @"Hide Others", @selector(hideOtherApplications:), @"h",
             NSEventModifierFlagOption | NSEventModifierFlagCommand);
    add_item(app_menu, @"Show All", @selector(unhideAllApplications:), @"");
    [app_menu addItem:[NSMenuItem separatorItem]];
    add_item(app_menu, [NSString stringWithFormat:@"Quit %@", title], @selector(terminate:), @"q");
    add_to_bar(bar, app_menu);
    [app_menu release];

    NSMenu* edit_menu = [[NSMenu alloc] initWithTitle:@"Edit"];
    add_item(edit_menu, @"Undo", @selector(undo:), @"z");
    add_item(edit_menu, @"Redo", @selector(redo:), @"Z", NSEventModifierFlagShift | NSEventModifierFlagCommand);
    [edit_menu addItem:[NSMenuItem separatorItem]];
    add_item(edit_menu, @"Cut", @selector(cut:), @"x");
    add_item(edit_menu, @"Copy", @selector(copy:), @"c");
    add_item(edit_menu, @"Paste", @selector(paste:), @"v");
    add_item(edit_menu, @"Select All", @selector(selectAll:), @"a");
    add_to_bar(bar, edit_menu);
    [edit_menu release];

    // Not registered as the application's windows menu: it lists only these items. Close (Cmd+W) acts as the close
    // button does (performClose: asks the window's delegate), so it follows the remembered exit choice.
    NSMenu* window_menu = [[NSMenu alloc] initWithTitle:@"Window"];
    add_item(window_menu, @"Close", @selector(performClose:), @"w");
    add_item(window_menu, @"Minimize", @selector(performMiniaturize:), @"m");
    add_item(window_menu, @"Zoom", @selector(performZoom:), @"");
    [window_menu addItem:[NSMenuItem separatorItem]];
    add_item(window_menu, @"Bring All to Front", @selector(arrangeInFront:), @"");
    add_to_bar(bar, window_menu);
    [window_menu release];

    return bar;
}

}  // namespace tarnwick::platform::macos
