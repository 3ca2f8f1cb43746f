#pragma once
// Modal dialogs on GTK 3, each run in a nested main loop: alerts (with an optional text field), the folder
// chooser and the about box. Main thread; private to platform/gtk.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"

namespace platform::gtk {

class GtkDialogs {
 public:
  // `parent` may be null.
  AlertAnswer runAlert(GtkWindow* parent, const AlertOptions& options);
  std::optional<std::filesystem::path> chooseFolder(GtkWindow* parent, const std::string& prompt,
                                                    const std::string& message);
  void showAbout(GtkWindow* parent, const std::string& name, const std::string& version);
  // Ends every dialog still open as if cancelled; their nested loops return once the main loop quits.
  void cancelAll();

 private:
  int runModal(GtkWidget* dialog);
  static void traceAlert(const AlertOptions& options, const std::vector<std::string>& buttons);

  std::vector<GtkWidget*> modal_;
};

}  // namespace platform::gtk
