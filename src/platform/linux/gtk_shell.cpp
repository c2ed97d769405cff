// The GTK main window of the Linux shell: the window with its menu bar and web view, the close and quit decisions,
// the termination signals and the loss of the X server; the page views' links (other addresses open in the desktop's
// browser) and their alert()/confirm() dialogs. Main thread only.
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev, libx11-dev.
#include "platform/linux/gtk_shell.h"
#include "platform/linux/web_rendering.h"

#include "config/app_config.h"
#include "runtime/logging.h"
#include "ui/exit_decision.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <X11/Xlib.h>

#include <csignal>
#include <string>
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

// Where the app's own pages live (scheme, host and port of the address the window opens); set once by run_gtk_shell.
std::string APP_ORIGIN;

// "scheme://host:port" of `uri`, or empty when it has no host (about:, data:, mailto: and the like).
std::string origin_of(const char* uri) {
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr) : nullptr;
    if (parsed == nullptr) return {};
    std::string origin;
    if (const char* host = g_uri_get_host(parsed); host != nullptr && *host != '\0') {
        origin = std::string(g_uri_get_scheme(parsed)) + "://" + host + ":" + std::to_string(g_uri_get_port(parsed));
    }
    g_uri_unref(parsed);
    return origin;
}

// The pages may load their own origin and WebKit's internal about: documents; anything else leaves the app.
bool stays_in_view(const char* uri) {
    if (uri == nullptr || g_str_has_prefix(uri, "about:")) return true;
    return !APP_ORIGIN.empty() && origin_of(uri) == APP_ORIGIN;
}

// Hands `uri` to the desktop's handler for its scheme (the default browser for web addresses), as GIO resolves it
// from the desktop's MIME associations.
void open_with_desktop(const char* uri) {
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(context), &error)) {
        shell_log()->info("Opened {} with the desktop's default handler", uri);
    } else {
        shell_log()->warn("Could not open {}: {}", uri, error ? error->message : "no handler");
        g_clear_error(&error);
    }
    g_object_unref(context);
}

const char* request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// A navigation away from the app's own page goes to the browser; the view stays where it is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const char* uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
    if (stays_in_view(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    open_with_desktop(uri);
    return TRUE;
}

// A new-window request (target="_blank", window.open) opens in the browser: the app has no second web window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = request_uri(action);
    if (uri != nullptr && *uri != '\0') open_with_desktop(uri);
    return nullptr;
}

void on_script_dialog_response(GtkDialog* box, int response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

// alert() and confirm() as modal GTK dialogs over the page's window (WebKit's own draw inside the page); answered
// asynchronously, so no nested main loop runs while one is open. Other kinds keep WebKit's handling.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), windows().title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), dialog);
    gtk_widget_show(box);
    return TRUE;
}

}  // namespace

void attach_page_handlers(WebKitWebView* web_view) {
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(web_view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

ShellWindows& windows() {
    static ShellWindows state;
    return state;
}

bool init_display() {
    // The key source, the paste and the HUD's input shape are X11 features: never pick another GDK backend.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    XSetIOErrorHandler(on_x_connection_lost);
    if (web_pages_painted_on_cpu_by_choice()) shell_log()->info("🖥️ No GPU reachable: web pages are painted on the CPU");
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
    APP_ORIGIN = origin_of(url);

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
    attach_page_handlers(web_view);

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
    flush_tray_replies();
}

}  // namespace tarnwick::platform::gtk
