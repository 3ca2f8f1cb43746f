#pragma once
// The window and what lies in it, as the application's logic sees them: a window, web views, a label, the
// menu model, and the small services around them (alerts, the folder chooser, the desktop's default handler,
// the remembered settings). The GTK backend (platform/gtk) implements them; tests implement fakes.
//
// Threads: every call here is made on the main thread, and every callback arrives there.
// Ownership: the window owns its views; the shared_ptrs handed out let the logic keep a view object after the
// window let go of its widget (calls on such a view do nothing).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// What a page script answered: nothing (an error, undefined, null, or a value of another kind), a boolean, a
// number or a string.
using ScriptValue = std::variant<std::monostate, bool, double, std::string>;
using ScriptCompletion = std::function<void(const ScriptValue&)>;

class WebView;

// A message that a page posted to a script message handler of the view
// (`window.webkit.messageHandlers.<handler>.postMessage(body)`).
struct ScriptMessage {
  std::string handler;
  ScriptValue body;
  // The security origin of the frame that posted it ("http://127.0.0.1:4141"), taken when the frame's
  // document got the handler; "null" for an opaque origin, empty when the platform cannot tell.
  std::string origin;
};

// What a web view tells the one object that drives it: its navigations, its script messages, the page's
// requests for other windows and the page's alert, confirm and prompt dialogs.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // A main-frame navigation finished loading.
  virtual void webViewDidFinishNavigation(WebView& view) = 0;
  virtual void webViewDidReceiveScriptMessage(WebView& view, const ScriptMessage& message) = 0;
  // Whether a navigation of any frame of the view to `url` may go ahead in the view. Views without a
  // delegate allow everything.
  virtual bool webViewShouldNavigate(WebView& view, const std::string& url) = 0;
  // The page asked for a new window (a link with a target of its own, a script opening a window) showing
  // `url` (empty when it named none). The view never makes one.
  virtual void webViewRequestsNewWindow(WebView& view, const std::string& url) = 0;
  // A script of a frame whose origin is `origin` asked for a window showing `url` outside a user's click
  // (after a timer or a fetch). The view made none and the script got null.
  virtual void webViewScriptRequestsNewWindow(WebView&, const std::string& /*url*/,
                                              const std::string& /*origin*/) {}
  // The page's dialogs. Each returns when the user has answered; the page waits until then.
  virtual void webViewRunAlert(WebView& view, const std::string& message) = 0;
  virtual bool webViewRunConfirm(WebView& view, const std::string& message) = 0;
  // The text entered, or nothing when the user cancelled (the page's prompt() then gives null).
  virtual std::optional<std::string> webViewRunPrompt(WebView& view, const std::string& message,
                                                      const std::string& defaultText) = 0;
  // The process that ran the view's page ended (a crash, or the system ended it); the view shows nothing
  // until it loads again.
  virtual void webViewWebContentProcessDidTerminate(WebView&) {}
  // Whether the view may download what `url` answered (content it cannot show, or a link that asks for a
  // download). What may download is saved only where the user chooses in a save dialog.
  virtual bool webViewShouldDownload(WebView&, const std::string& /*url*/) { return false; }
};

class WebView {
 public:
  virtual ~WebView() = default;

  // The address of the page it shows (fragment included), or empty before anything was loaded.
  virtual std::string url() const = 0;
  // Loads `url`. `timeoutSeconds` bounds the request where the engine allows it.
  virtual void load(const std::string& url, double timeoutSeconds) = 0;
  // Loads a local file, letting the page read every file under `readAccess`.
  virtual void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccess) = 0;
  virtual void reload() = 0;
  // Runs `script` in the main frame of the page; `done` (if any) gets its value.
  virtual void evaluate(const std::string& script, ScriptCompletion done = {}) = 0;
  // Runs `body` as the body of an async function in the main frame, in the page's own script world, so its
  // `await`s wait and its `return` gives the value. `done` gets that value, or nothing when the function
  // threw or the page could not run it. Called once, on the main thread.
  virtual void callAsyncJavaScript(const std::string& body, ScriptCompletion done) = 0;
  virtual void setHidden(bool hidden) = 0;
  // Takes the view out of its window for good and releases the page (and the engine's memory for it).
  virtual void remove() = 0;
  // Keyboard focus into the view.
  virtual void focus() = 0;
  // Calls `done` once, on the main thread, when what the page shows now is drawn in the window: the page has
  // rendered a frame since this call and the window has drawn the view after that. A page reports a change
  // before the engine has painted it; this waits for the paint. Waits at most a few seconds (a hidden window
  // draws nothing; a loaded machine paints slowly) and calls `done` all the same, also when the view is gone.
  virtual void whenPainted(std::function<void()> done) { done(); }
};

class Label {
 public:
  virtual ~Label() = default;
  virtual void setText(const std::string& text) = 0;
  virtual std::string text() const = 0;
  virtual void setHidden(bool hidden) = 0;
  virtual bool hidden() const = 0;
};

struct WebViewOptions {
  // Keep no cookies, storage or cache beyond the view's life.
  bool ephemeral = false;
  // The view never takes a click, scroll or hover: they reach what lies beneath it.
  bool passThrough = false;
  // Scripts run at document start, in the top frame only, before the page's own.
  std::vector<std::string> documentStartScripts;
  // A script message handler name to register, or empty for none.
  std::string scriptMessageHandler;
  // Receives the view's events; held weakly. Empty: nobody listens.
  std::weak_ptr<WebViewDelegate> delegate;
  // A name for diagnostics only.
  std::string name;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;        // content size when no frame is remembered
  int minWidth = 0, minHeight = 0;  // smallest content size
  // The name under which position and size are remembered between launches; with no stored frame the window
  // is centred.
  std::string frameName;
};

// One window. Its views are stacked in the order they are added, each filling the window; later ones lie
// above.
class Window {
 public:
  virtual ~Window() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual std::shared_ptr<WebView> addWebView(const WebViewOptions& options) = 0;
  // A short text centred in the window, in the secondary text colour, never wider than the window less
  // `sideMargin` on each side.
  virtual std::shared_ptr<Label> addLabel(const std::string& text, int sideMargin) = 0;
  // Shows the window in front, with keyboard focus in `firstResponder` (when given).
  virtual void present(WebView* firstResponder) = 0;
  virtual void close() = 0;
};

// ---- menu model
// --------------------------------------------------------------------------------------------

// Modifier keys as the menu table names them. Command is the primary modifier (Ctrl here), Option is Alt,
// Control is Super.
enum Modifier : unsigned {
  Command = 1u << 0,
  Shift = 1u << 1,
  Option = 1u << 2,
  Control = 1u << 3,
};

// Menu commands that the platform performs itself (no delegate target on macOS: they travel the responder
// chain).
enum class StandardAction {
  None,
  HideApplication,
  HideOtherApplications,
  UnhideAllApplications,
  Terminate,
  PerformClose,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  PerformMiniaturize,
  PerformZoom,
  ArrangeInFront,
};

struct Menu;

struct MenuItem {
  bool separator = false;
  std::string title;
  std::string key;  // one character, a key's name ("F11"), or empty for none
  unsigned modifiers = Command;
  std::string action;             // the command's name, empty when it has none
  std::function<void()> handler;  // the delegate's action; empty for standard or no action
  StandardAction standard = StandardAction::None;
  bool enabled = true;
  std::shared_ptr<Menu> submenu;

  static MenuItem separatorItem() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

struct Menu {
  std::string title;
  // A name by which the application replaces the items later (`Application::setMenuItems`); empty: fixed.
  std::string id;
  std::vector<MenuItem> items;
  // The platform keeps its window list in this menu / treats it as the help menu.
  bool windowsMenu = false;
  bool helpMenu = false;
};

// The menu bar: its submenus, in order.
struct MenuBar {
  std::vector<std::shared_ptr<Menu>> menus;
};

// ---- services
// ----------------------------------------------------------------------------------------------

struct AlertOptions {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;      // in order; the first is the default (Return); none: one "OK"
  std::optional<std::string> textField;  // a text field holding this text, for a prompt
};

struct AlertAnswer {
  int button = -1;   // index into the buttons, or -1 when closed another way
  std::string text;  // the text field's content, when there was one
};

// The remembered settings of the user (standard user defaults on macOS; a key file under the XDG config home
// here).
class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<std::string> string(const std::string& key) const = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
};

}  // namespace platform
