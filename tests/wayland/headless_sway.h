#pragma once
// A headless Wayland compositor of the test's own: sway with no outputs but a virtual 1600×1000 one and no
// input devices, in a runtime folder of its own. The app runs in it as a native Wayland client; the test
// reads and drives its windows through sway's IPC (swaymsg) and takes screenshots with grim. sway ends with
// the object, and also when the constructor throws after starting it.

#include <optional>
#include <string>
#include <vector>

#include "tests/display/app_under_test.h"

namespace testing_support {

class HeadlessSway {
 public:
  // Why the compositor cannot run here, or nothing. sway refuses to run as root.
  static std::optional<std::string> unavailable();

  // `floating`: every window floats at the size it asks for, centred, as on a stacking desktop. Otherwise
  // sway tiles them, and a tiled window is maximized as far as the app can tell.
  explicit HeadlessSway(bool floating = false);
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // Has `app` start in this compositor: WAYLAND_DISPLAY, GDK_BACKEND=wayland and the runtime folder, and no
  // X display to fall back on.
  void use(AppUnderTest& app) const;
  // The runtime folder the app runs with here, where it keeps the board's port and key for the user's tools.
  std::filesystem::path runtimeFolder() const { return runtime_.path(); }

  struct View {
    int x = 0, y = 0;           // where the compositor placed the window's frame
    int width = 0, height = 0;  // the window's size, inside the compositor's border
    bool floating = false;
    bool focused = false;
    std::string shell;  // "xdg_shell" for a native Wayland client
    std::string title;
    std::string appId;  // the Wayland app id the client gave its window
  };
  // The windows of process `pid`, the first one mapped first.
  std::vector<View> views(pid_t pid) const;

  CommandResult swaymsg(const std::vector<std::string>& arguments) const;
  // The whole output as a PNG.
  std::filesystem::path screenshot(const std::filesystem::path& file) const;

 private:
  CommandResult run(const std::string& program, const std::vector<std::string>& arguments) const;
  platform::Environment toolEnvironment() const;

  TempDir runtime_{"brell-wayland"};
  TempDir files_{"brell-wayland-files"};
  ProcessGuard sway_;
  std::string display_;
  std::string socket_;
};

}  // namespace testing_support
