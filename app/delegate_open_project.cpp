// Opening a project from the menu, from outside the app or from the board page's request; the board page's
// script messages arrive here too.

#include <cstdlib>
#include <system_error>

#include "app/app_delegate.h"
#include "app/working_watch.h"
#include "board/board.h"
#include "board/bundle.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "ui/open_project.h"

bool AppDelegate::showsBoardPage() const {
  return web && session_.isBoardPage(web->url());
}

bool AppDelegate::boardRuns() const {
  return session_.state() == BoardSession::State::Starting || session_.state() == BoardSession::State::Ready;
}

std::vector<std::filesystem::path> AppDelegate::ownFolders() {
  return {Bundle_::logDir(), platform::userConfigDirectory() / "Brell_osk", Board::workingFolder(),
          Bundle_::bundlePath()};
}

void AppDelegate::openProject() {
  // A board that has stopped takes no folder: whatever now answers at its address is not the board.
  if (session_.state() == BoardSession::State::Stopped) return;
  auto folder = app_.chooseFolder(OpenProject::chooserButton, OpenProject::chooserMessage);
  if (!folder || folder->empty()) return;
  // The board may have stopped while the chooser was up.
  if (session_.state() == BoardSession::State::Stopped) return;
  openProjectFolder(*folder, FolderFrom::Chooser);
}

namespace {

// The folder's real path, as this process sees it. The board resolves the text in its own process, where
// names like /proc/self/cwd or a relative path lead somewhere else than the app checked. A path that cannot
// be resolved stays as it is; the checks that follow refuse it.
std::filesystem::path realFolder(const std::filesystem::path& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return folder;
  std::filesystem::path resolved(real);
  std::free(real);
  return resolved;
}

}  // namespace

void AppDelegate::openProjectFolder(const std::filesystem::path& given, FolderFrom from) {
  if (given.empty() || !web) return;
  const std::filesystem::path folder = realFolder(given);
  // A folder from outside waits for the board to answer (the app may have been started to open it).
  if (from == FolderFrom::Outside && !session_.answeredOnce()) {
    if (session_.state() != BoardSession::State::Stopped) folderForBoard_ = folder;
    return;
  }
  // Chosen before the board has a port: dropped without a message.
  if (session_.origin().empty()) return;
  // The page sends the path as JSON text: a path that is not UTF-8 cannot reach the board unchanged.
  if (!platform::validUtf8(folder.string())) {
    services_.log("open project: the chosen folder's path is not UTF-8 text; not sent to the board");
    platform::AlertOptions alert;
    alert.message = std::string(OpenProject::failurePrefix) + OpenProject::notTextReason;
    app_.runAlert(alert);
    return;
  }
  // The app's own folders hold its logs, settings and the board's data: registered as a project, the board
  // would watch and change them. (A file manager may hand the log folder back to the app.)
  if (OpenProject::isOwnFolder(folder, ownFolders())) {
    services_.log("open project: " + folder.string() + " is one of the app's own folders; not opened");
    platform::AlertOptions alert;
    alert.message = std::string(OpenProject::failurePrefix) + OpenProject::ownFolderReason;
    alert.informative = folder.string();
    app_.runAlert(alert);
    return;
  }
  auto script = projectScript(folder, from);
  if (!script) return;
  bool restarting = session_.state() == BoardSession::State::Restarting;
  if (showsBoardPage() && !restarting) {
    web->evaluate(*script);
    return;
  }
  // The board page first. The script waits for it to finish loading instead of running after a fixed delay
  // in whatever the view shows then, so a slow start does not lose the choice.
  waitForBoardPage(std::move(*script));
  // While the board restarts, its page comes back by itself.
  if (!restarting) web->load(session_.origin(), 60.0);
}

std::optional<std::string> AppDelegate::projectScript(const std::filesystem::path& folder, FolderFrom from) {
  std::error_code ec;
  // The chooser's folder goes to the board as chosen: the board says what is wrong with it.
  if (from != FolderFrom::Chooser && !std::filesystem::is_directory(folder, ec)) {
    services_.log("open project: " + folder.string() + " is not a folder");
    syncRecentProjects();
    // Chosen from the menu, which listed it a moment ago: the user hears why nothing opens.
    if (from == FolderFrom::Recent) {
      platform::AlertOptions alert;
      alert.message = std::string(OpenProject::failurePrefix) + OpenProject::goneReason;
      alert.informative = folder.string();
      app_.runAlert(alert);
    }
    return std::nullopt;
  }
  app_.desktopSession().addRecentFolder(folder);
  syncRecentProjects();
  return OpenProject::registerScript(folder.string());
}

void AppDelegate::waitForBoardPage(std::string script) {
  pendingProjectScript_ = std::move(script);
  if (pendingProjectLimit_) queue_.cancel(*pendingProjectLimit_);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  pendingProjectLimit_ = queue_.postAfter(OpenProject::pendingLimitSeconds, [weak] {
    if (auto self = weak.lock()) {
      self->pendingProjectLimit_.reset();
      self->pendingProjectScript_.reset();
    }
  });
}

void AppDelegate::applicationOpenFolders(const std::vector<std::filesystem::path>& folders) {
  // The board shows one project at a time: the last folder given is the one it opens.
  if (!folders.empty()) openProjectFolder(folders.back(), FolderFrom::Outside);
}

void AppDelegate::webViewDidReceiveScriptMessage(platform::WebView& view,
                                                 const platform::ScriptMessage& message) {
  if (!web || &view != web.get()) return;
  if (message.handler != OpenProject::handlerName) return;
  // Nothing from a board that has stopped or is being started again: its address may now be another
  // program's.
  // The frame that posted it must be the board's own: its origin (scheme, host and port), as the platform
  // took it when the frame's document got the handler.
  if (!boardRuns() || !session_.isBoardPage(message.origin)) return;
  const auto* body = std::get_if<std::string>(&message.body);
  if (!body) return;
  if (*body == WorkingWatch::runningChangedMessage) {
    if (working) working->runningChanged();
    return;
  }
  if (*body != OpenProject::openFolderMessage) return;
  openProject();
}
