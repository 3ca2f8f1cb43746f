// Modal dialogs on GTK 3.

#include <algorithm>

#include "platform/glib/trace.h"
#include "platform/gtk/gtk_dialogs.h"

namespace platform::gtk {

AlertAnswer GtkDialogs::runAlert(GtkWindow* parent, const AlertOptions& options) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                             "%s", options.message.c_str());
  if (!options.informative.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.informative.c_str());
  }
  std::vector<std::string> buttons = options.buttons;
  if (buttons.empty()) buttons.push_back("OK");
  for (size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
  }
  // The first button is the default: Return chooses it.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  GtkWidget* entry = nullptr;
  if (options.textField) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), options.textField->c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 280, -1);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
  }
  AlertAnswer answer;
  traceAlert(options, buttons);
  int response = runModal(dialog);
  answer.button = response >= 0 && response < static_cast<int>(buttons.size()) ? response : -1;
  if (entry) answer.text = gtk_entry_get_text(GTK_ENTRY(entry));
  gtk_widget_destroy(dialog);
  trace("alert answered " + std::to_string(answer.button) + (entry ? " " + answer.text : ""));
  return answer;
}

std::optional<std::filesystem::path> GtkDialogs::chooseFolder(GtkWindow* parent, const std::string& prompt,
                                                              const std::string& message) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancel",
                                  GTK_RESPONSE_CANCEL, prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  // Starts at home: in GTK's "Recent" view a folder cannot be chosen at all.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  std::optional<std::filesystem::path> chosen;
  trace("folder chooser shown " + message);
  if (runModal(dialog) == GTK_RESPONSE_ACCEPT) {
    g_autofree gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) chosen = path;
  }
  gtk_widget_destroy(dialog);
  trace(chosen ? "folder chosen " + chosen->string() : std::string("folder chooser cancelled"));
  return chosen;
}

void GtkDialogs::showAbout(GtkWindow* parent, const std::string& name, const std::string& version) {
  // Name and version only: there is no build number to show. The logo is the app's own icon (the windows'
  // default icon, from the bundle), else the icon the launcher entry installs under the application id.
  g_autolist(GdkPixbuf) icons = gtk_window_get_default_icon_list();
  GdkPixbuf* logo = nullptr;
  for (GList* l = icons; l; l = l->next) {
    auto* icon = GDK_PIXBUF(l->data);
    if (!logo || gdk_pixbuf_get_width(icon) > gdk_pixbuf_get_width(logo)) logo = icon;
  }
  if (logo) {
    gtk_show_about_dialog(parent, "program-name", name.c_str(), "version", version.c_str(), "logo", logo,
                          nullptr);
  } else {
    gtk_show_about_dialog(parent, "program-name", name.c_str(), "version", version.c_str(), "logo-icon-name",
                          g_get_prgname(), nullptr);
  }
  trace("about " + name + " " + version + " logo " +
        (logo ? std::to_string(gdk_pixbuf_get_width(logo)) + "x" + std::to_string(gdk_pixbuf_get_height(logo))
              : std::string("named ") + g_get_prgname()));
}

// Runs `dialog` in a nested loop, known to `finish` meanwhile.
int GtkDialogs::runModal(GtkWidget* dialog) {
  modal_.push_back(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  modal_.erase(std::find(modal_.begin(), modal_.end(), dialog));
  return response;
}

// For the display tests: "alert Quit while 1 agent is working? | Quitting stops… [Cancel, Quit]".
void GtkDialogs::traceAlert(const AlertOptions& options, const std::vector<std::string>& buttons) {
  if (!tracing()) return;
  std::string line = "alert " + options.message;
  if (!options.informative.empty()) line += " | " + options.informative;
  line += " [";
  for (size_t i = 0; i < buttons.size(); ++i) line += (i ? ", " : "") + buttons[i];
  line += "]";
  if (options.textField) line += " field " + *options.textField;
  trace(line);
}

void GtkDialogs::cancelAll() {
  for (GtkWidget* dialog : modal_) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace platform::gtk
