// The modal exit prompt: "Keep in Background" (the default), "Fully Close", "Cancel" and "Remember my choice".
// Main thread only; blocks in a nested main loop while it is open.
// Packages: libgtk-3-dev.
#include "platform/linux/gtk_shell.h"

#include "ui/exit_decision.h"

namespace tarnwick::platform::gtk {

namespace {
constexpr int kResponseKeep = 1;
constexpr int kResponseFullyClose = 2;
}  // namespace

PromptAnswer run_exit_prompt(GtkWindow* parent, const char* message) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                               message);
    // The question doubles as the dialog's title, which is what window lists and title bars show.
    gtk_window_set_title(GTK_WINDOW(dialog), message);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", ui::kPromptInformativeText);
    GtkWidget* keep = gtk_dialog_add_button(GTK_DIALOG(dialog), "Keep in Background", kResponseKeep);
    gtk_style_context_add_class(gtk_widget_get_style_context(keep), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Fully Close", kResponseFullyClose);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kResponseKeep);

    GtkWidget* remember = gtk_check_button_new_with_label("Remember my choice");
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), remember, FALSE,
                     FALSE, 0);
    gtk_widget_show(remember);
    gtk_widget_grab_focus(keep);

    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    const bool remember_checked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(remember));
    gtk_widget_destroy(dialog);

    ui::PromptChoice choice = ui::PromptChoice::Cancel;
    if (response == kResponseKeep) choice = ui::PromptChoice::KeepInBackground;
    if (response == kResponseFullyClose) choice = ui::PromptChoice::FullyClose;
    return PromptAnswer{static_cast<int>(choice), remember_checked};
}

}  // namespace tarnwick::platform::gtk
