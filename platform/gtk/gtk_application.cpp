#include <gtk/gtk.h>

#include "platform/application.h"

namespace platform {
namespace {

void activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Brell_osk");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_widget_show_all(window);
}

}  // namespace

int runApplication(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("com.brellosk.Brell_osk", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
  g_object_unref(app);
  return status;
}

}  // namespace platform
