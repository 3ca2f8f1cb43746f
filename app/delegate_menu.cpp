// The menu bar, built from its table (menu_commands.cpp), the recent projects, the delegate's menu actions
// and `go`, through which every board command reaches the page.

#include <algorithm>
#include <system_error>

#include "app/app_delegate.h"
#include "app/menu_commands.h"
#include "board/board.h"
#include "board/bundle.h"
#include "board/home.h"
#include "platform/text.h"
#include "ui/js_string.h"

namespace {

using platform::MenuItem;

// The item of a row; choosing it reaches the delegate through `weak`.
MenuItem menuItem(const MenuCommand& row, const std::weak_ptr<AppDelegate>& weak) {
  if (row.kind == MenuCommand::Kind::Separator) return MenuItem::separatorItem();
  MenuItem item;
  item.title = row.title;
  item.key = row.key;
  item.modifiers = row.modifiers;
  item.action = row.action;
  switch (row.kind) {
    case MenuCommand::Kind::Route:
      item.handler = [weak, route = std::string(row.route)] {
        if (auto self = weak.lock()) self->go(route);
      };
      break;
    case MenuCommand::Kind::Delegate:
      item.handler = [weak, run = row.run] {
        if (auto self = weak.lock()) ((*self).*run)();
      };
      break;
    case MenuCommand::Kind::Standard:
      item.standard = row.standard;
      break;
    case MenuCommand::Kind::Placeholder:
      item.enabled = false;
      break;
    case MenuCommand::Kind::RecentProjects:
    case MenuCommand::Kind::Separator:
      break;
  }
  return item;
}

}  // namespace

platform::MenuBar AppDelegate::buildMenu() {
  platform::MenuBar bar;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  for (const auto& row : menuCommands()) {
    auto menu = std::find_if(bar.menus.begin(), bar.menus.end(),
                             [&row](const auto& submenu) { return submenu->title == row.menu; });
    if (menu == bar.menus.end()) {
      auto submenu = std::make_shared<platform::Menu>();
      submenu->title = row.menu;
      submenu->windowsMenu = row.menu == windowsMenuTitle;
      submenu->helpMenu = row.menu == helpMenuTitle;
      menu = bar.menus.insert(bar.menus.end(), std::move(submenu));
    }
    auto item = menuItem(row, weak);
    if (row.kind == MenuCommand::Kind::RecentProjects) {
      item.submenu = std::make_shared<platform::Menu>();
      item.submenu->title = row.title;
      item.submenu->id = recentProjectsMenu;
      recentShown_ = recentProjects(app_.desktopSession().recentFolders());
      item.submenu->items = recentProjectItems(*recentShown_);
    }
    (*menu)->items.push_back(std::move(item));
  }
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
  if (!web) return;
  switch (session_.state()) {
    case BoardSession::State::Starting:
    case BoardSession::State::Ready:
      break;
    case BoardSession::State::Restarting:
      // The board is away and coming back: the route is shown once it is.
      session_.keepRoute(route);
      return;
    case BoardSession::State::Launching:  // no board yet
    case BoardSession::State::Stopped:
    case BoardSession::State::Quitting:
      // With the board gone its view is hidden: navigating would only replace the failure text with an empty
      // window.
      return;
  }
  // The label goes, unless it still stands in for a start picture that has not painted yet.
  if (status && !picture->labelUp()) status->setHidden(true);
  if (showsBoardPage()) {
    // In place: the page changes its route without a reload. Any other page, even one on another local
    // port, gets the board's address instead.
    web->evaluate("location.hash = " + jsString(route));
    return;
  }
  web->load(session_.origin() + "/" + route, 60.0);
  picture->watch();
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
