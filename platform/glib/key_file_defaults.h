#pragma once
// The settings file of the Linux backend, behind a header without GTK or GLib, so that code without a display
// (the integration tests) can use it.

#include <filesystem>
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

}  // namespace platform::gtk
