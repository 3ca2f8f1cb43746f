#include "app/menu_commands.h"

#include "app/app_delegate.h"

namespace {

using Kind = MenuCommand::Kind;
using platform::StandardAction;
using Run = void (AppDelegate::*)();

constexpr unsigned command = platform::Command;
constexpr unsigned commandShift = platform::Command | platform::Shift;

// A row of the given kind; the helpers below fill in what each kind needs.
constexpr MenuCommand row(Kind kind, std::string_view menu, std::string_view title = {},
                          std::string_view key = {}, unsigned modifiers = platform::Command,
                          std::string_view action = {}) {
  MenuCommand made;
  made.kind = kind;
  made.menu = menu;
  made.title = title;
  made.key = key;
  made.modifiers = modifiers;
  made.action = action;
  return made;
}

constexpr MenuCommand route(std::string_view menu, std::string_view title, std::string_view key,
                            unsigned modifiers, std::string_view action, std::string_view to) {
  auto made = row(Kind::Route, menu, title, key, modifiers, action);
  made.route = to;
  return made;
}

constexpr MenuCommand mine(std::string_view menu, std::string_view title, std::string_view key,
                           unsigned modifiers, std::string_view action, Run run) {
  auto made = row(Kind::Delegate, menu, title, key, modifiers, action);
  made.run = run;
  return made;
}

constexpr MenuCommand standard(std::string_view menu, std::string_view title, std::string_view key,
                               unsigned modifiers, std::string_view action, StandardAction what) {
  auto made = row(Kind::Standard, menu, title, key, modifiers, action);
  made.standard = what;
  return made;
}

constexpr MenuCommand placeholder(std::string_view menu, std::string_view title, std::string_view key,
                                  unsigned modifiers) {
  return row(Kind::Placeholder, menu, title, key, modifiers);
}

constexpr MenuCommand separator(std::string_view menu) {
  return row(Kind::Separator, menu);
}

constexpr MenuCommand recentProjects(std::string_view menu, std::string_view title) {
  return row(Kind::RecentProjects, menu, title);
}

// The layout of a GNOME application with a menu bar: Quit ends the File menu, Settings ends the Edit menu,
// About and the update check sit in Help. The hiding commands of a global application menu have no
// counterpart on this desktop and are left out; full screen is F11, which desktop shells leave to
// applications. The View menu names the board page's own tabs.
//
// A row: its menu, title, key and modifiers, the command's name, then the route, method or platform command.
constexpr MenuCommand commands[] = {
    route("File", "New Task", "n", command, "newTask", "#/cockpit/new"),
    mine("File", "Open Project…", "o", command, "openProject", &AppDelegate::openProject),
    route("File", "Switch Project…", "k", command, "showHome", homeRoute),
    recentProjects("File", "Recent Projects"),
    separator("File"),
    placeholder("File", "Pause all agents", "p", commandShift),
    separator("File"),
    standard("File", "Close Window", "w", command, "performClose:", StandardAction::PerformClose),
    standard("File", "Quit", "q", command, "terminate:", StandardAction::Terminate),

    standard("Edit", "Undo", "z", command, "undo:", StandardAction::Undo),
    standard("Edit", "Redo", "z", commandShift, "redo:", StandardAction::Redo),
    separator("Edit"),
    standard("Edit", "Cut", "x", command, "cut:", StandardAction::Cut),
    standard("Edit", "Copy", "c", command, "copy:", StandardAction::Copy),
    standard("Edit", "Paste", "v", command, "paste:", StandardAction::Paste),
    standard("Edit", "Select All", "a", command, "selectAll:", StandardAction::SelectAll),
    separator("Edit"),
    mine("Edit", "Find…", "f", command, "findInPage", &AppDelegate::findInPage),
    separator("Edit"),
    route("Edit", "Settings…", ",", command, "showSettings", "#/cockpit/settings"),

    route("View", "Cockpit", "1", command, "showHome", homeRoute),
    route("View", "Work", "2", command, "showWork", "#/cockpit/work"),
    route("View", "Ledger", "3", command, "showCost", "#/ledger"),
    route("View", "Knowledge", "4", command, "showKnowledge", "#/knowledge"),
    separator("View"),
    mine("View", "Reload", "r", command, "reloadBoard", &AppDelegate::reloadBoard),
    standard("View", "Full Screen", "F11", 0, "toggleFullScreen:", StandardAction::ToggleFullScreen),

    standard(windowsMenuTitle, "Minimize", "m", command,
             "performMiniaturize:", StandardAction::PerformMiniaturize),
    standard(windowsMenuTitle, "Maximize", "", command, "performZoom:", StandardAction::PerformZoom),

    mine(helpMenuTitle, "Brell_osk Help", "", command, "openHelp", &AppDelegate::openHelp),
    mine(helpMenuTitle, "Show Board Log", "", command, "openLogs", &AppDelegate::openLogs),
    separator(helpMenuTitle),
    route(helpMenuTitle, "Check for Updates…", "", command, "checkForUpdates", "#/cockpit/settings/check"),
    mine(helpMenuTitle, "About Brell_osk", "", command, "showAbout", &AppDelegate::showAbout),
};

}  // namespace

std::span<const MenuCommand> menuCommands() {
  return commands;
}
