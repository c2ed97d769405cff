// The HUD panel: a 440 x 80 undecorated, keep-above window at the bottom centre of the primary monitor's work area,
// 60 px above its bottom edge, that never takes the focus and lets clicks through, with a transparent web view on
// /hud. Created hidden and kept loaded for the whole run. Main thread only.
// Its web view is related to the main window's, so WebKit runs both pages in one web process rather than two.
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev.
#include "platform/linux/gtk_shell.h"

#include "runtime/logging.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr int kHudWidth = 440;
constexpr int kHudHeight = 80;
constexpr int kHudBottomMargin = 60;
constexpr const char* kHudUrl = "http://127.0.0.1:19842/hud";

GdkRectangle primary_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle area{0, 0, 1440, 900};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// Clicks pass through: an empty input shape on the panel's X window, which also clips its web view's windows.
void on_realize(GtkWidget* panel, gpointer) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(panel, empty);
    cairo_region_destroy(empty);
}

}  // namespace

GtkWidget* create_hud_panel(WebKitWebView* main_view) {
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(panel), "Tarnwick HUD");
    gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(panel), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(panel), TRUE);
    gtk_window_stick(GTK_WINDOW(panel));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(panel), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(panel), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(panel), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(panel), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_widget_set_app_paintable(panel, TRUE);
    // Without a compositor there is no RGBA visual: the transparent pixels then show black, nothing else changes.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(panel))) {
        gtk_widget_set_visual(panel, rgba);
    }

    const GdkRectangle area = primary_work_area();
    const int x = area.x + (area.width - kHudWidth) / 2;
    const int y = area.y + area.height - kHudBottomMargin - kHudHeight;
    gtk_window_set_default_size(GTK_WINDOW(panel), kHudWidth, kHudHeight);
    gtk_widget_set_size_request(panel, kHudWidth, kHudHeight);
    gtk_window_move(GTK_WINDOW(panel), x, y);
    // The position is computed once, like the window itself; screen changes later do not move it.
    gtk_window_set_gravity(GTK_WINDOW(panel), GDK_GRAVITY_NORTH_WEST);

    // One web process for both pages instead of a second one for a 440 x 80 page: about 100 MB less proportional
    // memory for the process tree (WebKitGTK 2.50 under Xvfb). Both pages come from the same local origin, so no
    // boundary between them is lost; the transparency is this view's own background colour. The cost: while the main
    // page waits on a modal script dialog (the data-reset confirmation), the shared process waits too, and the HUD
    // page catches up only once it is answered.
    auto* web_view =
        WEBKIT_WEB_VIEW(main_view ? webkit_web_view_new_with_related_view(main_view) : webkit_web_view_new());
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view, &transparent);
    attach_page_handlers(web_view);
    gtk_container_add(GTK_CONTAINER(panel), GTK_WIDGET(web_view));
    gtk_widget_show(GTK_WIDGET(web_view));
    webkit_web_view_load_uri(web_view, kHudUrl);

    g_signal_connect(panel, "realize", G_CALLBACK(on_realize), nullptr);
    gtk_widget_realize(panel);
    runtime::logger("tarnwick_engine::ui")->info("HUD panel ready at {},{} ({}x{}), hidden", x, y, kHudWidth,
                                                  kHudHeight);
    return panel;
}

}  // namespace tarnwick::platform::gtk
