#pragma once
// The menu bar on GTK 3: a GMenu model with application actions and accelerators, and the trail of what it
// shows for the display tests. macOS key equivalents map as Command → Ctrl (<Primary>), Option → Alt,
// Control → Super. Main thread; private to platform/gtk.

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/glib/glib_ownership.h"
#include "platform/ui.h"

namespace platform::gtk {

class GtkMenus {
 public:
  // `app` owns the actions and shows the bar; `terminate` is what the standard Quit command does.
  GtkMenus(GtkApplication* app, std::function<void()> terminate);
  GtkMenus(const GtkMenus&) = delete;
  GtkMenus& operator=(const GtkMenus&) = delete;

  void setMainMenu(const MenuBar& bar);
  // Replaces the items of a menu that changes (one with an id); other ids are ignored.
  void setMenuItems(const std::string& menuId, const std::vector<MenuItem>& items);

 private:
  GObjectPtr<GMenu> buildMenu(const Menu& menu);
  void fillMenu(GMenu* result, const Menu& menu, bool replace);
  std::string sharedDisabledAction();
  std::string actionFor(const MenuItem& item, bool replace = false);
  std::string disabledAction();
  std::function<void()> standardAction(StandardAction what);
  GtkWindow* activeWindow() const;

  GtkApplication* app_;
  std::function<void()> terminate_;
  std::map<std::string, std::function<void()>> handlers_;
  std::map<std::string, std::vector<std::string>> accelerators_;
  int disabledActions_ = 0;
  std::string sharedDisabled_;
  std::map<std::string, GObjectPtr<GMenu>> dynamicMenus_;
};

// Calls `opening` each time a menu of `window`'s menu bar opens; false when the window has no menu bar yet.
bool watchMenuBarOpening(GtkWindow* window, void (*opening)(GtkMenuItem*, gpointer), gpointer data);

// For the display tests: the menu bar of `window` as GTK shows it, one line per item ("menu View/Work enabled
// <Primary>2", "menu View/-" for a separator).
void traceMenuBar(GtkWindow* window);

}  // namespace platform::gtk
