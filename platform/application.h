#pragma once
// The desktop application object: the event loop, the menu bar, windows, dialogs, the desktop's default
// handler, signal watching and the orderly quit.
//
// Quitting: `terminate` asks the delegate's `applicationShouldTerminate`. With `Now` the application calls
// `applicationWillTerminate` and ends its loop; with `Later` it waits for `replyToApplicationShouldTerminate`
// (yes: the same; no: it keeps running, window and all). The delegate alone keeps whether a quit waits for
// it: the application keeps only whether the quit is settled. Every quit goes this way: the Quit command,
// closing the last window (when the delegate wants that) and whatever the delegate itself asks for. Closing
// the window asks before the window goes: with no desktop dock, a windowless app could not be reached again.
// The one exception is `terminateNow`, a quit that the delegate has already settled (SIGTERM), which asks
// nothing. When the quit is settled, dialogs still open (a question, a page's dialog, the folder chooser) are
// closed as if cancelled and the windows go at once. `applicationWillTerminate` runs exactly once.
//
// Threads: main thread only. The application holds its delegate weakly; the entry point keeps it alive.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/ui.h"

namespace platform {

enum class TerminateReply { Now, Later };

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Once, when the event loop has started.
  virtual void applicationDidFinishLaunching() = 0;
  virtual TerminateReply applicationShouldTerminate() = 0;
  // Once, when the quit is settled, before the loop ends.
  virtual void applicationWillTerminate() = 0;
  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
  // A line for the app log about what the platform decided at start (such as running without the web
  // content sandbox).
  virtual void applicationLog(const std::string&) {}
  // Folders handed to the app from outside (its command line, a file manager's "Open With", a second start
  // of the app); after `applicationDidFinishLaunching`.
  virtual void applicationOpenFolders(const std::vector<std::filesystem::path>&) {}
  // A window of the app got keyboard focus.
  virtual void applicationDidBecomeActive() {}
  // A menu of the menu bar is opening: what it lists can still be brought up to date.
  virtual void applicationMenuWillOpen() {}
  // The desktop's colour preference changed while the app runs (dark: true).
  virtual void applicationDesktopAppearanceChanged(bool /*dark*/) {}
  // The recent-files store changed (this app or another program wrote it).
  virtual void applicationRecentFoldersChanged() {}
};

// A watcher of one POSIX signal; watching ends when the object is destroyed.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
};

class Application {
 public:
  virtual ~Application() = default;

  virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
  // The application's identifier (reverse domain name) for the desktop. Call before `run`; an identifier the
  // desktop does not accept, or none, gives the build's default.
  virtual void setApplicationId(const std::string& id) = 0;
  // Folders to hand to the running app: to this process's delegate, or, when the app already runs, to that
  // one. Call before `run`.
  virtual void setFoldersToOpen(std::vector<std::filesystem::path>) {}
  // One running app per user even without a session bus: the first start holds a lock on this file (made
  // when missing) for its whole life; a later start finds it held, asks the running one to raise its
  // window, says so on standard error and in the delegate's log, and ends with status 0 without launching.
  // A lock that cannot be taken (an unwritable folder) is logged and the app runs on. Call before `run`.
  virtual void setInstanceLock(const std::filesystem::path& /*lockFile*/) {}
  // Runs the event loop until the application terminates; returns the process's exit status.
  virtual int run(int argc, char** argv) = 0;
  // Calls `handler` once, from `run` and before the toolkit loads, as soon as `primaryInstance` knows. Call
  // before `run`.
  virtual void whenRegistered(std::function<void()> handler) { (void)handler; }
  // Whether this start is the app's one instance (true) or only hands its opening to an instance already
  // running (false); nothing until that is known. The application keeps the one record of it, and any thread
  // may ask.
  virtual std::optional<bool> primaryInstance() const { return std::nullopt; }

  // Asks to quit (see above). A request while one waits asks the delegate again, which may settle it now or
  // keep the one that waits; once the quit is settled, does nothing.
  virtual void terminate() = 0;
  // Quits without asking the delegate: `applicationWillTerminate` runs and the loop ends. Does nothing once
  // the quit is settled.
  virtual void terminateNow() = 0;
  // The delegate's answer to a request it answered `Later`, given once for that request: yes quits, no keeps
  // the app running. Does nothing once the quit is settled.
  virtual void replyToApplicationShouldTerminate(bool quit) = 0;

  // Calls `handler` on the main thread each time `signal` arrives.
  virtual std::unique_ptr<SignalSource> watchSignal(int signal, std::function<void()> handler) = 0;

  virtual void setMainMenu(const MenuBar& menu) = 0;
  // Replaces the items of the main menu's submenu whose `id` is `menuId`.
  virtual void setMenuItems(const std::string& /*menuId*/, const std::vector<MenuItem>& /*items*/) {}
  // Lets web content read the files under `folder` (local pages and what lies beside them). Call before the
  // first web view is created: sandboxed web processes see only what was granted before they started.
  virtual void allowWebContentToRead(const std::filesystem::path& folder) = 0;
  // From now on the web views' requests to exactly `origin` (scheme, host and port) carry the header `name`
  // with `value`, set as each request leaves, so that no page script can read it; requests elsewhere never
  // carry it.
  virtual void setRequestHeaderForOrigin(const std::string& origin, const std::string& name,
                                         const std::string& value) = 0;
  virtual std::unique_ptr<Window> createWindow(const WindowOptions& options) = 0;

  // Runs an alert modally (a nested loop) and returns how it was closed.
  virtual AlertAnswer runAlert(const AlertOptions& options) = 0;
  // A modal folder chooser; the chosen folder, or nothing when cancelled.
  virtual std::optional<std::filesystem::path> chooseFolder(const std::string& prompt,
                                                            const std::string& message) = 0;
  // Hands an address (web, mail or file) to the desktop's default handler; false when nothing took it.
  virtual bool openURL(const std::string& url) = 0;
  // The app's icon for its windows and its about panel, from an image file (SVG or PNG). An image that cannot
  // be read leaves the icon that the desktop finds under the application id; false then.
  virtual bool setIcon(const std::filesystem::path& /*image*/) { return true; }
  // Shows `folder` in the desktop's file manager: org.freedesktop.FileManager1 on the session bus, else the
  // default handler of folders unless that is this app. `done` gets, on the main thread, whether something
  // took it.
  virtual void showFolder(const std::filesystem::path& folder, std::function<void(bool shown)> done) {
    done(openURL("file://" + folder.string()));
  }
  // The standard about panel: name and version, no build number.
  virtual void showAbout(const std::string& name, const std::string& version) = 0;

  virtual Defaults& defaults() = 0;

  // Paints the app's own surfaces (window background, menu bar) dark or light. Web pages see it as their
  // "prefers-color-scheme", so it is the desktop's choice (`DesktopSession::prefersDark`) and nothing else.
  virtual void setDarkAppearance(bool dark) = 0;
  // Whether a window of the app has keyboard focus.
  virtual bool isActive() const { return true; }

  // The desktop session the app runs in: its hold on logout, notifications, launcher count, recent files and
  // colour preference.
  virtual DesktopSession& desktopSession() = 0;
};

// The process's application object (GTK on Linux). Created at the first call.
Application& sharedApplication();

}  // namespace platform
