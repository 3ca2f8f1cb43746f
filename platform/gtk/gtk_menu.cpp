// The menu bar on GTK 3.

#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/glib/trace.h"
#include "platform/gtk/gtk_menu.h"

namespace platform::gtk {
namespace {

std::string accelerator(const MenuItem& item) {
  if (item.key.empty()) return {};
  std::string accel;
  if (item.modifiers & Command) accel += "<Primary>";
  if (item.modifiers & Shift) accel += "<Shift>";
  if (item.modifiers & Option) accel += "<Alt>";
  if (item.modifiers & Control) accel += "<Super>";
  // A longer key is a key's name ("F11").
  if (item.key.size() > 1)
    return gdk_keyval_from_name(item.key.c_str()) == GDK_KEY_VoidSymbol ? std::string() : accel + item.key;
  guint key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(item.key[0])));
  const gchar* name = gdk_keyval_name(key);
  return name ? accel + name : std::string();
}

// Menu labels take "_" as the mnemonic marker; the titles are shown as written.
std::string menuLabel(const std::string& title) {
  std::string label;
  for (char ch : title) {
    label += ch;
    if (ch == '_') label += '_';
  }
  return label;
}

const char* editingCommand(StandardAction action) {
  switch (action) {
    case StandardAction::Undo:
      return "Undo";
    case StandardAction::Redo:
      return "Redo";
    case StandardAction::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case StandardAction::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case StandardAction::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardAction::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

const char* entrySignal(StandardAction action) {
  switch (action) {
    case StandardAction::Cut:
      return "cut-clipboard";
    case StandardAction::Copy:
      return "copy-clipboard";
    case StandardAction::Paste:
      return "paste-clipboard";
    default:
      return nullptr;
  }
}

// For the display tests: "menu recentProjects: ~/a | ~/b | - | Clear Menu" (" (disabled)" after an item
// that cannot be chosen).
void traceMenuChange(const std::string& menuId, const std::vector<MenuItem>& items) {
  if (!tracing()) return;
  std::string line = "menu " + menuId + ":";
  for (size_t i = 0; i < items.size(); ++i) {
    line += i ? " | " : " ";
    if (items[i].separator) {
      line += "-";
      continue;
    }
    line += items[i].title;
    if (!items[i].enabled || !items[i].handler) line += " (disabled)";
  }
  trace(line);
}

GtkWidget* findMenuBar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
      &children);
  for (GtkWidget* child : children) {
    if (GtkWidget* bar = findMenuBar(child)) return bar;
  }
  return nullptr;
}

void traceMenuItems(GtkWidget* shell, const std::string& path) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = items; l; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(item)) continue;
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      trace("menu " + path + "-");
      continue;
    }
    if (!GTK_IS_MENU_ITEM(item)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    std::string title = child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
    std::string line = "menu " + path + title + (gtk_widget_is_sensitive(item) ? " enabled" : " disabled");
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    if (child && GTK_IS_ACCEL_LABEL(child))
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &modifiers);
    if (key) {
      g_autofree gchar* name = gtk_accelerator_name(key, modifiers);
      line += std::string(" ") + name;
    }
    trace(line);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      traceMenuItems(submenu, path + title + "/");
    }
  }
  g_list_free(items);
}

}  // namespace

GtkMenus::GtkMenus(GtkApplication* app, std::function<void()> terminate)
    : app_(app), terminate_(std::move(terminate)) {}

void GtkMenus::setMainMenu(const MenuBar& bar) {
  g_autoptr(GMenu) model = g_menu_new();
  for (const auto& menu : bar.menus) {
    auto submenu = buildMenu(*menu);
    g_menu_append_submenu(model, menuLabel(menu->title).c_str(), G_MENU_MODEL(submenu.get()));
  }
  for (const auto& [action, accels] : accelerators_) {
    std::vector<const gchar*> list;
    for (const auto& a : accels) list.push_back(a.c_str());
    list.push_back(nullptr);
    gtk_application_set_accels_for_action(app_, action.c_str(), list.data());
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(model));
}

void GtkMenus::setMenuItems(const std::string& menuId, const std::vector<MenuItem>& items) {
  auto found = dynamicMenus_.find(menuId);
  if (found == dynamicMenus_.end()) return;
  Menu menu;
  menu.id = menuId;
  menu.items = items;
  g_menu_remove_all(found->second.get());
  fillMenu(found->second.get(), menu, true);
  traceMenuChange(menuId, items);
}

GObjectPtr<GMenu> GtkMenus::buildMenu(const Menu& menu) {
  GObjectPtr<GMenu> result(g_menu_new());
  fillMenu(result.get(), menu, false);
  return result;
}

// Puts the items into `result`, a section between separators. Items of a menu that changes (`replace`)
// take over the actions of the items that were there before them.
void GtkMenus::fillMenu(GMenu* result, const Menu& menu, bool replace) {
  GObjectPtr<GMenu> section(g_menu_new());
  auto closeSection = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
      g_menu_append_section(result, nullptr, G_MENU_MODEL(section.get()));
    }
    section.reset(g_menu_new());
  };
  for (const auto& item : menu.items) {
    if (item.separator) {
      closeSection();
      continue;
    }
    // A submenu that changes later is always shown; its items say what can be chosen.
    if (item.submenu && !item.submenu->id.empty()) {
      GObjectPtr<GMenu> sub(g_menu_new());
      fillMenu(sub.get(), *item.submenu, replace);
      g_autoptr(GMenuItem) entry =
          g_menu_item_new_submenu(menuLabel(item.title).c_str(), G_MENU_MODEL(sub.get()));
      g_menu_append_item(section.get(), entry);
      dynamicMenus_[item.submenu->id] = std::move(sub);
      continue;
    }
    std::string action = actionFor(item, replace);
    bool disabled = action.empty();
    // GTK shows an item without an action as enabled and without its keys: an item that does nothing gets
    // an action of its own that is never enabled.
    if (disabled) action = replace ? sharedDisabledAction() : disabledAction();
    g_autoptr(GMenuItem) entry = g_menu_item_new(menuLabel(item.title).c_str(), action.c_str());
    auto accel = accelerator(item);
    if (!accel.empty()) {
      // Each item shows its own keys: without this, two items of one action (Home and Switch Project…)
      // would both show the action's first keys.
      g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
      // An item that does nothing is shown with its keys, bound to nothing.
      if (!disabled) {
        auto& list = accelerators_[action];
        if (std::find(list.begin(), list.end(), accel) == list.end()) list.push_back(accel);
      }
    }
    // GTK keeps an item with a submenu enabled whatever its action says, so a disabled item is shown
    // without its submenu.
    if (item.submenu && !disabled) {
      auto sub = buildMenu(*item.submenu);
      g_menu_item_set_submenu(entry, G_MENU_MODEL(sub.get()));
    }
    g_menu_append_item(section.get(), entry);
  }
  closeSection();
}

// One action that stays disabled, for the items of menus that change.
std::string GtkMenus::sharedDisabledAction() {
  if (sharedDisabled_.empty()) sharedDisabled_ = disabledAction();
  return sharedDisabled_;
}

// The detailed action name for an item ("app.showHome"), registering the action the first time; empty for
// an item that does nothing.
std::string GtkMenus::actionFor(const MenuItem& item, bool replace) {
  if (!item.enabled) return {};
  std::function<void()> run = item.handler;
  if (!run && item.standard != StandardAction::None) run = standardAction(item.standard);
  if (!run) return {};
  std::string name;
  for (char ch : item.action) {
    if (g_ascii_isalnum(ch)) name += ch;
  }
  if (name.empty()) return {};
  if (handlers_.count(name) && replace) handlers_[name] = std::move(run);
  if (!handlers_.count(name)) {
    handlers_[name] = std::move(run);
    g_autoptr(GSimpleAction) action = g_simple_action_new(name.c_str(), nullptr);
    auto activate = [this, name] {
      // Copied: the handler may change the table.
      auto handler = handlers_[name];
      if (handler) handler();
    };
    using Activate = decltype(activate);
    auto boxed = box(std::move(activate));
    g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                            Box<Activate>::of(data)();
                          }),
                          boxed.data, boxed.closureDestroy, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  }
  return "app." + name;
}

// A new action that stays disabled, for an item that does nothing ("app.disabled1", ...).
std::string GtkMenus::disabledAction() {
  std::string name = "disabled" + std::to_string(++disabledActions_);
  g_autoptr(GSimpleAction) action = g_simple_action_new(name.c_str(), nullptr);
  g_simple_action_set_enabled(action, FALSE);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  return "app." + name;
}

// What the platform does for the standard commands; nothing for those without a counterpart here (hiding
// other applications), which then show disabled.
std::function<void()> GtkMenus::standardAction(StandardAction what) {
  switch (what) {
    case StandardAction::Terminate:
      return [this] { terminate_(); };
    case StandardAction::PerformClose:
      return [this] {
        if (GtkWindow* w = activeWindow()) gtk_window_close(w);
      };
    case StandardAction::HideApplication:
    case StandardAction::PerformMiniaturize:
      return [this] {
        if (GtkWindow* w = activeWindow()) gtk_window_iconify(w);
      };
    case StandardAction::UnhideAllApplications:
    case StandardAction::ArrangeInFront:
      return [this] {
        for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
          gtk_window_present(GTK_WINDOW(l->data));
        }
      };
    case StandardAction::PerformZoom:
      return [this] {
        GtkWindow* w = activeWindow();
        if (!w) return;
        if (gtk_window_is_maximized(w)) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
      };
    case StandardAction::ToggleFullScreen:
      return [this] {
        GtkWindow* w = activeWindow();
        GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
        if (!gdk) return;
        if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) {
          trace("full screen off");
          gtk_window_unfullscreen(w);
        } else {
          trace("full screen on");
          gtk_window_fullscreen(w);
        }
      };
    case StandardAction::Undo:
    case StandardAction::Redo:
    case StandardAction::Cut:
    case StandardAction::Copy:
    case StandardAction::Paste:
    case StandardAction::SelectAll:
      return [this, what] {
        GtkWindow* w = activeWindow();
        GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
        if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
          webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), editingCommand(what));
        } else if (focus && GTK_IS_ENTRY(focus)) {
          if (what == StandardAction::SelectAll) {
            gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
          } else if (const char* signal = entrySignal(what)) {
            g_signal_emit_by_name(focus, signal);
          }
        }
      };
    case StandardAction::HideOtherApplications:
    case StandardAction::None:
      return {};
  }
  return {};
}

GtkWindow* GtkMenus::activeWindow() const {
  return gtk_application_get_active_window(app_);
}

bool watchMenuBarOpening(GtkWindow* window, void (*opening)(GtkMenuItem*, gpointer), gpointer data) {
  GtkWidget* bar = window ? findMenuBar(GTK_WIDGET(window)) : nullptr;
  if (!bar) return false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  // A menu of the bar is selected as it opens, by the pointer or the keyboard (F10, a mnemonic).
  for (GList* l = items; l; l = l->next) {
    if (GTK_IS_MENU_ITEM(l->data)) g_signal_connect(l->data, "select", G_CALLBACK(opening), data);
  }
  g_list_free(items);
  return true;
}

void traceMenuBar(GtkWindow* window) {
  GtkWidget* bar = window ? findMenuBar(GTK_WIDGET(window)) : nullptr;
  if (!bar) return;
  traceMenuItems(bar, "");
}

}  // namespace platform::gtk
