// GTK3 + WebKitGTK 4.1 pieces of the Linux native shell, shared between its files. Everything here runs on the GTK
// main thread (the process's main thread) unless a comment says otherwise.
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev, libayatana-appindicator3-dev (optional), libx11-dev.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tarnwick::platform::gtk {

// The shell's windows; created once by run_gtk_shell and kept for the whole run.
struct ShellWindows {
    GtkWidget* main_window = nullptr;
    WebKitWebView* web_view = nullptr;
    GtkWidget* hud_panel = nullptr;
    std::string title;
};
ShellWindows& windows();

// Initialises GTK against the display; false when no display is reachable (nothing was created).
bool init_display();
// Builds the window, menu, HUD panel and tray, runs the main loop; returns when the application ends.
void run_gtk_shell(const char* url, const char* title, int width, int height);

// Main-window actions used by the menu, the tray and the cross-thread entry points.
void present_main_window();
void hide_main_window_now();
// The Terminate decision point (Quit item, accelerator, tray): may ask, hide, or end the loop.
void request_quit();
// The CloseWindow decision point; true when the window must stay (hidden or untouched).
bool handle_close_request();

GtkWidget* build_menu_bar(GtkWindow* window, WebKitWebView* web_view, const std::string& title);
// The HUD's web view is created related to main_view (one web process for both) when main_view is not null.
GtkWidget* create_hud_panel(WebKitWebView* main_view);
// Links, navigations and alert()/confirm() of a page view: other addresses open in the desktop's browser, dialogs
// are native. Both windows' views get them.
void attach_page_handlers(WebKitWebView* web_view);
// Shows the tray icon when a tray host is there; otherwise logs one warning and returns.
void install_tray_icon(const std::string& title);
// Writes out what the tray's menu still has queued on the bus. The menu's Quit ends the process as soon as the
// window loop returns, while the menu's answer to that click may still wait on GLib's bus thread: the caller would
// see the process vanish without a reply.
void flush_tray_replies();

// Which of the prompt's buttons was chosen, and the check box.
struct PromptAnswer {
    int choice;  // ui::PromptChoice as int
    bool remember;
};
PromptAnswer run_exit_prompt(GtkWindow* parent, const char* message);

}  // namespace tarnwick::platform::gtk
