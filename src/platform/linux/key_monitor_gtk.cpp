// Placeholder replaced below once the key handlers exist.
#include "platform/linux/gtk_shell.h"
namespace tarnwick::platform::gtk {
void install_key_monitor(GtkWidget*) {}
}  // namespace tarnwick::platform::gtk
