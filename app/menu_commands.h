#pragma once
// The menu bar as one table (menu_commands.cpp): a row for each item, in the order shown, saying which menu
// it stands in, its title and keys, its name in the menu system, and what choosing it does — show a route of
// the board page (through `AppDelegate::go`), call a method of the delegate, run a command that the platform
// performs itself, or nothing. `AppDelegate::buildMenu` builds the bar from it, and the tests read it for
// what each item must show and do. A new menu command is a new row (and, for a method, the method).
//
// Constant data; any thread.

#include <span>
#include <string_view>

#include "platform/ui.h"

class AppDelegate;

struct MenuCommand {
  enum class Kind {
    Route,           // shows `route` on the board page
    Delegate,        // calls `run` on the delegate
    Standard,        // the platform's own `standard` command
    Placeholder,     // shown disabled with its keys, bound to nothing
    Separator,       // a line between groups of items
    RecentProjects,  // the submenu of recent project folders that the delegate keeps up to date
  };

  Kind kind = Kind::Separator;
  // The menu's title. The menus stand in the order of their first rows, each with its rows in order.
  std::string_view menu = {};
  std::string_view title = {};
  // One character, a key's name ("F11"), or empty for none; `modifiers` are `platform::Modifier` bits.
  std::string_view key = {};
  unsigned modifiers = platform::Command;
  // The name that the menu system knows the command by. The platform keeps one command per name, so rows of
  // one name must do the same thing.
  std::string_view action = {};
  std::string_view route = {};
  void (AppDelegate::*run)() = nullptr;
  platform::StandardAction standard = platform::StandardAction::None;
};

// Every row of the menu bar, in order.
std::span<const MenuCommand> menuCommands();

// The board page's first screen: where the app opens it, and where Home and Switch Project lead.
inline constexpr std::string_view homeRoute = "#/cockpit";

// The menus that the platform keeps its window list in, and treats as the help menu.
inline constexpr std::string_view windowsMenuTitle = "Window";
inline constexpr std::string_view helpMenuTitle = "Help";
