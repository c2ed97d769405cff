// The GTK main window of the Linux shell: the window with its menu bar and web view, the close and quit decisions,
// the termination signals and the loss of the X server. Main thread only.
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev, libx11-dev.
#include "platform/linux/gtk_shell.h"

#include "config/app_config.h"
#include "runtime/logging.h"
#include "ui/exit_decision.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <X11/Xlib.h>

#include <csignal>
#include <unistd.h>

namespace tarnwick::platform::gtk {

namespace {

std::shared_ptr<spdlog::logger> shell_log() { return runtime::logger("tarnwick_engine::ui"); }

// True while an exit prompt is open: a second close or quit request meanwhile is ignored, not stacked.
bool PROMPT_OPEN = false;

// The X server went away: nothing can be shown any more. End the process at once (other threads still run, so
// static destructors must not), with status 0 because losing the session is an orderly end for a desktop app.
int on_x_connection_lost(Display*) {
    auto log = shell_log();
    log->warn("Lost the connection to the X server; exiting");
    log->flush();
    _exit(0);
}

gboolean on_termination_signal(gpointer) {
    shell_log()->info("Termination signal received; closing the window");
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
    return handle_close_request() ? TRUE : FALSE;
}

std::string stored_exit_behavior() {
    char* stored = tarnwick_get_exit_behavior();
    std::string behavior = ui::exit_behavior_or_prompt(stored);
    tarnwick_free_string(stored);
    return behavior;
}

// Decides at one point, asking when the stored behaviour says so, and stores a remembered answer.
std::optional<ui::ExitDecision> decide(ui::ExitPoint point) {
    if (auto decided = ui::decide_without_prompt(point, stored_exit_behavior())) return decided;
    if (PROMPT_OPEN) return std::nullopt;
    PROMPT_OPEN = true;
    auto& w = windows();
    GtkWindow* parent =
        w.main_window && gtk_widget_get_visible(w.main_window) ? GTK_WINDOW(w.main_window) : nullptr;
    const PromptAnswer answer = run_exit_prompt(parent, ui::prompt_message(point));
    PROMPT_OPEN = false;
    auto decision = ui::decide_after_prompt(point, static_cast<ui::PromptChoice>(answer.choice), answer.remember);
    if (decision.remember) tarnwick_set_exit_behavior(decision.remember->c_str());
    return decision;
}

// The window's own colours: the page background behind the web view and a menu bar that matches it. Popup menus
// and dialogs keep the desktop theme.
void install_window_style() {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    "#tarnwick-main { background-color: #0b0d13; }"
                                    "#tarnwick-main menubar { background-color: #0b0d13; }"
                                    "#tarnwick-main menubar > menuitem { color: #cbd5e1; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace

ShellWindows& windows() {
    static ShellWindows state;
    return state;
}

bool init_display() {
    // The key source, the paste and the HUD's input shape are X11 features: never pick another GDK backend.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    XSetIOErrorHandler(on_x_connection_lost);
    return true;
}

void present_main_window() {
    if (auto* window = windows().main_window) {
        gtk_widget_show(window);
        gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
    }
}

void hide_main_window_now() {
    if (auto* window = windows().main_window) gtk_widget_hide(window);
}

void request_quit() {
    const auto decision = decide(ui::ExitPoint::Terminate);
    if (!decision) return;
    switch (decision->action) {
        case ui::ExitAction::Terminate:
            gtk_main_quit();
            break;
        case ui::ExitAction::HideWindow:
            hide_main_window_now();
            break;
        case ui::ExitAction::RequestTerminate:
        case ui::ExitAction::Nothing:
            break;
    }
}

bool handle_close_request() {
    const auto decision = decide(ui::ExitPoint::CloseWindow);
    if (!decision) return true;
    switch (decision->action) {
        case ui::ExitAction::HideWindow:
            hide_main_window_now();
            break;
        case ui::ExitAction::RequestTerminate:
            request_quit();
            break;
        case ui::ExitAction::Terminate:
            gtk_main_quit();
            break;
        case ui::ExitAction::Nothing:
            break;
    }
    // The window itself is never destroyed by a close: hidden, kept, or the loop ends with it still alive.
    return true;
}

void run_gtk_shell(const char* url, const char* title, int width, int height) {
    auto& w = windows();
    w.title = title;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "tarnwick-main");
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry minimum{};
    minimum.min_width = 640;
    minimum.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    install_window_style();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    auto* web_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
    g_object_unref(settings);
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view, &transparent);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(GTK_WINDOW(window), web_view, w.title), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // An unreachable page shows WebKit's own error page; nothing retries.
    webkit_web_view_load_uri(web_view, url);

    w.main_window = window;
    w.web_view = web_view;
    w.hud_panel = create_hud_panel(web_view);
    // No keyboard monitor of its own: the X11 key source's raw events already include the keys typed into these
    // windows (and its grabs swallow them), so feeding the key handlers here as well would count each key twice.
    install_tray_icon(w.title);

    const guint sigint_source = g_unix_signal_add(SIGINT, on_termination_signal, nullptr);
    const guint sigterm_source = g_unix_signal_add(SIGTERM, on_termination_signal, nullptr);

    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();

    g_source_remove(sigint_source);
    g_source_remove(sigterm_source);
}

}  // namespace tarnwick::platform::gtk
