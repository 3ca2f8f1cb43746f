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

// What a web view tells the one object that drives it. Later roles (navigation policy, page dialogs, script
// messages) are added here.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // A main-frame navigation finished loading.
  virtual void webViewDidFinishNavigation(WebView& view) = 0;
  // The page posted `body` to the script message handler registered under `handler`.
  virtual void webViewDidReceiveScriptMessage(WebView& view, const std::string& handler,
                                              const ScriptValue& body) = 0;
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
  virtual void minimize() = 0;
  virtual void toggleZoom() = 0;
  virtual void toggleFullScreen() = 0;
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
  std::string key;  // one character, or empty for none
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
