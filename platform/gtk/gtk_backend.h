#pragma once
// Shared pieces of the GTK backend (private to platform/gtk).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/ui.h"

namespace platform::gtk {

// The remembered settings: a key file under the XDG config home (standing in for the macOS user defaults and
// the window frame memory). Read afresh at each call, written whole with an atomic rename.
class KeyFileDefaults final : public Defaults {
 public:
  // The window's normal (not maximized) size, where it stood, and whether it was maximized. A position is
  // known only where the app may place its window (not under Wayland).
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool hasPosition = false;
    bool maximized = false;
  };

  static std::filesystem::path file();

  std::optional<std::string> string(const std::string& key) const override;
  void set(const std::string& key, const std::string& value) override;
  std::optional<Frame> frame(const std::string& name) const;
  void setFrame(const std::string& name, const Frame& frame);
};

KeyFileDefaults& keyFileDefaults();

// A diagnostic trail for the display tests: with BRELL_OSK_UI_TRACE naming a file, what the views and the
// label did is appended to it, one line each. Off unless the environment of the process asks for it; web
// content cannot turn it on.
void trace(const std::string& line);
// Whether the trail is on.
bool tracing();

// Called before the first web view is made; the application turns the sandbox on there.
void willCreateWebView();

// `closeRequested` runs when the user closes the window; the window stays until the application decides.
std::unique_ptr<Window> makeWindow(GtkApplication* app, const WindowOptions& options,
                                   std::function<void()> closeRequested);

// The web process extension (platform/gtk/web_extension): it gives each frame's documents the script message
// handlers (`window.webkit.messageHandlers.<name>.postMessage`) and sends every message to the view as a user
// message of this name, with parameters (handler, origin of the posting frame, body).
inline constexpr const char* scriptMessageName = "brell-script-message";
// A frame's window.open outside a click: (origin, url).
inline constexpr const char* openWindowMessageName = "brell-open-window";
// Points the web context at the extension in the bundle (granting it to the sandbox). Call at start-up,
// before any web view exists.
void loadWebExtension();
// A handler name that the extension gives to pages; call before the web view that wants it is made.
void addScriptMessageHandler(const std::string& name);

}  // namespace platform::gtk
