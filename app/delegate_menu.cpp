// The menu bar, the navigation commands and `go`, through which every board command reaches the page.

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "app/app_delegate.h"
#include "board/board.h"
#include "board/bundle.h"
#include "board/home.h"
#include "platform/text.h"
#include "ui/js_string.h"
#include "ui/url.h"

namespace {

using platform::MenuItem;
using platform::StandardAction;
using Action = void (AppDelegate::*)();

constexpr unsigned command = platform::Command;
constexpr unsigned commandShift = platform::Command | platform::Shift;

MenuItem standard(std::string title, std::string key, unsigned modifiers, std::string action,
                  StandardAction what) {
  MenuItem item;
  item.title = std::move(title);
  item.key = std::move(key);
  item.modifiers = modifiers;
  item.action = std::move(action);
  item.standard = what;
  return item;
}

// Shown, disabled and bound to nothing.
MenuItem placeholder(std::string title, std::string key, unsigned modifiers) {
  MenuItem item;
  item.title = std::move(title);
  item.key = std::move(key);
  item.modifiers = modifiers;
  item.enabled = false;
  return item;
}

}  // namespace

platform::MenuBar AppDelegate::buildMenu() {
  platform::MenuBar bar;
  std::weak_ptr<AppDelegate> weak = weak_from_this();

  auto menu = [&bar](std::string title, std::initializer_list<MenuItem> items) {
    auto submenu = std::make_shared<platform::Menu>();
    submenu->title = std::move(title);
    submenu->items.assign(items.begin(), items.end());
    bar.menus.push_back(submenu);
    return submenu;
  };
  // An item whose target is this delegate.
  auto mine = [weak](std::string title, std::string key, unsigned modifiers, std::string name,
                     Action action) {
    MenuItem item;
    item.title = std::move(title);
    item.key = std::move(key);
    item.modifiers = modifiers;
    item.action = std::move(name);
    item.handler = [weak, action] {
      if (auto self = weak.lock()) ((*self).*action)();
    };
    return item;
  };
  auto separator = MenuItem::separatorItem;

  MenuItem recent;
  recent.title = "Recent Projects";
  recent.submenu = std::make_shared<platform::Menu>();
  recent.submenu->title = "Recent Projects";
  recent.submenu->id = recentProjectsMenu;
  recentShown_ = recentProjects(app_.desktopSession().recentFolders());
  recent.submenu->items = recentProjectItems(*recentShown_);
  // The layout of a GNOME application with a menu bar: Quit ends the File menu, Settings ends the Edit
  // menu, About and the update check sit in Help. The hiding commands of a global application menu have no
  // counterpart on this desktop and are left out; full screen is F11, which desktop shells leave to
  // applications. The View menu names the board page's own tabs.
  menu("File", {mine("New Task", "n", command, "newTask", &AppDelegate::newTask),
                mine("Open Project…", "o", command, "openProject", &AppDelegate::openProject),
                mine("Switch Project…", "k", command, "showHome", &AppDelegate::showHome), recent,
                separator(), placeholder("Pause all agents", "p", commandShift), separator(),
                standard("Close Window", "w", command, "performClose:", StandardAction::PerformClose),
                standard("Quit", "q", command, "terminate:", StandardAction::Terminate)});

  menu("Edit", {standard("Undo", "z", command, "undo:", StandardAction::Undo),
                standard("Redo", "z", commandShift, "redo:", StandardAction::Redo), separator(),
                standard("Cut", "x", command, "cut:", StandardAction::Cut),
                standard("Copy", "c", command, "copy:", StandardAction::Copy),
                standard("Paste", "v", command, "paste:", StandardAction::Paste),
                standard("Select All", "a", command, "selectAll:", StandardAction::SelectAll), separator(),
                mine("Find…", "f", command, "findInPage", &AppDelegate::findInPage), separator(),
                mine("Settings…", ",", command, "showSettings", &AppDelegate::showSettings)});

  menu("View", {mine("Cockpit", "1", command, "showHome", &AppDelegate::showHome),
                mine("Work", "2", command, "showWork", &AppDelegate::showWork),
                mine("Ledger", "3", command, "showCost", &AppDelegate::showCost),
                mine("Knowledge", "4", command, "showKnowledge", &AppDelegate::showKnowledge), separator(),
                mine("Reload", "r", command, "reloadBoard", &AppDelegate::reloadBoard),
                standard("Full Screen", "F11", 0, "toggleFullScreen:", StandardAction::ToggleFullScreen)});

  menu("Window",
       {standard("Minimize", "m", command, "performMiniaturize:", StandardAction::PerformMiniaturize),
        standard("Maximize", "", command, "performZoom:", StandardAction::PerformZoom)})
      ->windowsMenu = true;

  menu("Help", {mine("Brell_osk Help", "", command, "openHelp", &AppDelegate::openHelp),
                mine("Show Board Log", "", command, "openLogs", &AppDelegate::openLogs), separator(),
                mine("Check for Updates…", "", command, "checkForUpdates", &AppDelegate::checkForUpdates),
                mine("About Brell_osk", "", command, "showAbout", &AppDelegate::showAbout)})
      ->helpMenu = true;

  return bar;
}

std::vector<std::filesystem::path> AppDelegate::recentProjects(
    const std::vector<std::filesystem::path>& recorded) {
  std::vector<std::filesystem::path> shown;
  for (const auto& folder : recorded) {
    if (shown.size() == recentProjectsLimit) break;
    std::error_code ec;
    // A folder that was deleted or moved is left out; so is one that cannot be shown as a title.
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec) ||
        !platform::validUtf8(folder.string()))
      continue;
    if (std::find(shown.begin(), shown.end(), folder) == shown.end()) shown.push_back(folder);
  }
  return shown;
}

std::vector<platform::MenuItem> AppDelegate::recentProjectItems(
    const std::vector<std::filesystem::path>& folders) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  std::vector<MenuItem> items;
  auto home = Home::url().lexically_normal();
  for (size_t i = 0; i < folders.size(); ++i) {
    MenuItem item;
    // The folder's name, and where it is, with the home as "~".
    auto relative = folders[i].lexically_normal().lexically_relative(home);
    bool inHome = !home.empty() && !relative.empty() && *relative.begin() != "..";
    item.title = inHome ? "~/" + relative.string() : folders[i].string();
    if (item.title == "~/.") item.title = "~";
    item.key = "";
    item.action = "openRecentProject" + std::to_string(i);
    item.handler = [weak, folder = folders[i]] {
      if (auto self = weak.lock()) self->openProjectFolder(folder, FolderFrom::Recent);
    };
    items.push_back(std::move(item));
  }
  if (!items.empty()) items.push_back(MenuItem::separatorItem());
  MenuItem clear;
  clear.title = clearRecentTitle;
  clear.action = "clearRecentProjects";
  if (folders.empty()) {
    clear.enabled = false;
  } else {
    clear.handler = [weak] {
      if (auto self = weak.lock()) self->clearRecentProjects();
    };
  }
  items.push_back(std::move(clear));
  return items;
}

void AppDelegate::syncRecentProjects() {
  auto shown = recentProjects(app_.desktopSession().recentFolders());
  if (recentShown_ && *recentShown_ == shown) return;
  recentShown_ = shown;
  app_.setMenuItems(recentProjectsMenu, recentProjectItems(shown));
}

void AppDelegate::clearRecentProjects() {
  app_.desktopSession().clearRecentFolders();
  syncRecentProjects();
}

void AppDelegate::go(const std::string& route) {
  if (board->port == 0 || !web) return;
  // The board is away and coming back: the route is shown once it is.
  if (restarts_.restarting()) {
    restartRoute_ = route;
    return;
  }
  // With the board gone its view is hidden: navigating would only replace the failure text with an empty
  // window.
  if (boardStopped_) return;
  // The label goes, unless it still stands in for a start picture that has not painted yet.
  if (status && !startLabelUp) status->setHidden(true);
  if (showsBoardPage()) {
    // In place: the page changes its route without a reload. Any other page, even one on another local
    // port, gets the board's address instead.
    web->evaluate("location.hash = " + jsString(route));
    return;
  }
  web->load(board->baseURL() + "/" + route, 60.0);
  watchBoardPicture();
}

void AppDelegate::showHome() {
  go("#/cockpit");
}
void AppDelegate::showWork() {
  go("#/cockpit/work");
}
void AppDelegate::newTask() {
  go("#/cockpit/new");
}
void AppDelegate::showCost() {
  go("#/ledger");
}
void AppDelegate::showKnowledge() {
  go("#/knowledge");
}
void AppDelegate::showSettings() {
  go("#/cockpit/settings");
}
void AppDelegate::checkForUpdates() {
  go("#/cockpit/settings/check");
}

void AppDelegate::reloadBoard() {
  if (web) web->reload();
}

void AppDelegate::openLogs() {
  // The folder, not the file: it opens in the file browser even before board.log exists. Never in this app:
  // the log folder is no project.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  app_.showFolder(Bundle_::logDir(), [weak](bool shown) {
    auto self = weak.lock();
    if (!self || shown) return;
    self->services_.log("show board log: nothing can show " + Bundle_::logDir().string());
    platform::AlertOptions alert;
    alert.message = noFileManagerText;
    alert.informative = Bundle_::logDirText();
    self->app_.runAlert(alert);
  });
}

void AppDelegate::openHelp() {
  app_.openURL(BRELL_HELP_URL);
}

void AppDelegate::findInPage() {
  if (web)
    web->evaluate(
        "(document.querySelector('input[type=search], [role=search] input') || {focus(){}}).focus()");
}

void AppDelegate::showAbout() {
  app_.showAbout("Brell_osk", Bundle_::version());
}
