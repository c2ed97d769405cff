/* A GTK text field for the suites that type into a real application under Xvfb: one window with one entry that
 * takes the keyboard focus once mapped. Prints "ready" when it first has the focus, then the whole text after every
 * change, one line each ("text:" + content), so a test sees exactly which characters arrived. */
#include <gtk/gtk.h>
#include <stdio.h>

static void on_changed(GtkEditable* editable, gpointer user_data) {
    (void)user_data;
    printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    fflush(stdout);
}

static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer user_data) {
    static gboolean announced = FALSE;
    (void)widget;
    (void)event;
    (void)user_data;
    /* Key grabs of other clients move the focus away and back; only the first focus is news. */
    if (!announced) {
        announced = TRUE;
        printf("ready\n");
        fflush(stdout);
    }
    return FALSE;
}

static gboolean on_map(GtkWidget* window, GdkEvent* event, gpointer entry) {
    (void)event;
    /* No window manager under Xvfb: ask for the input focus directly. */
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(entry));
    return FALSE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), entry);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
