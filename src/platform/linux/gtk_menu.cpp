// The main window's menu bar: the application menu (About, Hide, Quit), Edit (sent to the web view's editor) and
// Window (Minimize, Zoom), with the usual Linux accelerators. Main thread only.
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev.
#include "platform/linux/gtk_shell.h"

#include "runtime/logging.h"

namespace tarnwick::platform::gtk {

namespace {

struct MenuContext {
    GtkWindow* window;
    WebKitWebView* web_view;
    GtkAccelGroup* accelerators;
};

GtkWidget* add_menu(GtkWidget* bar, const std::string& title) {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
}

GtkWidget* add_item(GtkWidget* menu, const MenuContext& context, const std::string& label, guint key,
                    GdkModifierType modifiers, GCallback callback, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (key != 0) {
        gtk_widget_add_accelerator(item, "activate", context.accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect(item, "activate", callback, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

void add_editing_item(GtkWidget* menu, const MenuContext& context, const char* label, guint key,
                      GdkModifierType modifiers, const char* command) {
    GtkWidget* item = add_item(
        menu, context, label, key, modifiers, G_CALLBACK(+[](GtkMenuItem* source, gpointer data) {
            auto* view = WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(source), "tarnwick-web-view"));
            webkit_web_view_execute_editing_command(view, static_cast<const char*>(data));
        }),
        const_cast<char*>(command));
    g_object_set_data(G_OBJECT(item), "tarnwick-web-view", context.web_view);
}

void show_about(GtkMenuItem*, gpointer) {
    const auto& w = windows();
    gtk_show_about_dialog(w.main_window ? GTK_WINDOW(w.main_window) : nullptr, "program-name", w.title.c_str(),
                          "version", "0.1.4", "comments", "Push-to-talk voice dictation", nullptr);
}

}  // namespace

GtkWidget* build_menu_bar(GtkWindow* window, WebKitWebView* web_view, const std::string& title) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accelerators);
    const MenuContext context{window, web_view, accelerators};
    const auto control = GDK_CONTROL_MASK;
    const auto control_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const auto none = static_cast<GdkModifierType>(0);

    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app_menu = add_menu(bar, title);
    add_item(app_menu, context, "About " + title, 0, none, G_CALLBACK(show_about), nullptr);
    add_separator(app_menu);
    add_item(app_menu, context, "Hide " + title, GDK_KEY_h, control,
             G_CALLBACK(+[](GtkMenuItem*, gpointer) { hide_main_window_now(); }), nullptr);
    add_separator(app_menu);
    add_item(app_menu, context, "Quit " + title, GDK_KEY_q, control,
             G_CALLBACK(+[](GtkMenuItem*, gpointer) { request_quit(); }), nullptr);

    GtkWidget* edit_menu = add_menu(bar, "Edit");
    add_editing_item(edit_menu, context, "Undo", GDK_KEY_z, control, WEBKIT_EDITING_COMMAND_UNDO);
    add_editing_item(edit_menu, context, "Redo", GDK_KEY_z, control_shift, WEBKIT_EDITING_COMMAND_REDO);
    add_separator(edit_menu);
    add_editing_item(edit_menu, context, "Cut", GDK_KEY_x, control, WEBKIT_EDITING_COMMAND_CUT);
    add_editing_item(edit_menu, context, "Copy", GDK_KEY_c, control, WEBKIT_EDITING_COMMAND_COPY);
    add_editing_item(edit_menu, context, "Paste", GDK_KEY_v, control, WEBKIT_EDITING_COMMAND_PASTE);
    add_editing_item(edit_menu, context, "Select All", GDK_KEY_a, control, WEBKIT_EDITING_COMMAND_SELECT_ALL);

    GtkWidget* window_menu = add_menu(bar, "Window");
    add_item(window_menu, context, "Minimize", GDK_KEY_m, control,
             G_CALLBACK(+[](GtkMenuItem*, gpointer data) { gtk_window_iconify(GTK_WINDOW(data)); }), window);
    add_item(window_menu, context, "Zoom", 0, none, G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                 GtkWindow* target = GTK_WINDOW(data);
                 if (gtk_window_is_maximized(target)) {
                     gtk_window_unmaximize(target);
                 } else {
                     gtk_window_maximize(target);
                 }
             }),
             window);

    g_object_unref(accelerators);
    return bar;
}

}  // namespace tarnwick::platform::gtk
