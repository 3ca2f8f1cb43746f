/*
 * Runs a sway compositor for one test and gives that test its windows, commands and screenshots.
 * The constructor starts the process, then polls the runtime folder for the display name and the
 * IPC socket path; use and toolEnvironment hand these two values on, so nothing can connect before
 * they are known. swaymsg and screenshot both go through run, and views parses the window tree
 * that swaymsg prints. A command that cannot start or overruns its time comes back as status -1.
 */
#include "tests/wayland/headless_sway.h"
#include "tests/support/child_process.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The surrounding session's display variables are dropped so that a child cannot connect to that
// desktop by inheritance; toolEnvironment then adds this compositor's own values.
platform::Environment withoutDisplays() {
  auto env = platform::Environment::current();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("SWAYSOCK");
  return env;
}

}  // namespace

std::optional<std::string> HeadlessSway::unavailable() {
  if (::geteuid() == 0) {
    return "sway refuses to run as root; .ci/run runs the Wayland tests as an ordinary user";
  }
  return std::nullopt;
}

HeadlessSway::HeadlessSway(bool floating) {
  auto config = files_ / "sway.conf";
  std::string text = "output HEADLESS-1 resolution 1600x1000\n";
  if (floating) text += "for_window [title=\".*\"] floating enable\n";
  writeFile(config, text);

  auto env = withoutDisplays();
  env.set("XDG_RUNTIME_DIR", runtime_.path().string());
  env.set("WLR_BACKENDS", "headless");
  env.set("WLR_LIBINPUT_NO_DEVICES", "1");
  env.set("WLR_RENDERER", "pixman");
  platform::SpawnOptions options;
  options.executable = "/usr/bin/sway";
  options.arguments = {"--config", config.string()};
  options.environment = env;
  options.standardOutput = platform::SpawnOptions::Stream::File;
  options.standardError = platform::SpawnOptions::Stream::File;
  options.outputFile = files_ / "sway.log";
  std::error_code error;
  sway_ = ProcessGuard(platform::Process::spawn(options, error));
  if (!sway_) throw std::runtime_error("sway did not start: " + error.message());
  // Its display socket and its IPC socket, both in the runtime folder.
  bool ready = waitUntil(
      [&] {
        // With an error code, a folder that cannot be opened gives an empty loop, and the next
        // poll tries again.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_.path(), ec)) {
          auto name = entry.path().filename().string();
          // Takes "wayland-1" but not its lock file "wayland-1.lock", which the dot rules out.
          if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) display_ = name;
          if (name.rfind("sway-ipc.", 0) == 0) socket_ = entry.path().string();
        }
        // The order matters: swaymsg reads display_ and socket_ through toolEnvironment, so both
        // must be filled first. The socket files can exist before sway answers, hence the real
        // request.
        return !display_.empty() && !socket_.empty() && swaymsg({"-t", "get_outputs"}).status == 0;
      },
      20);
  if (!ready) throw std::runtime_error("sway did not come up: " + readFile(files_ / "sway.log"));
}

platform::Environment HeadlessSway::toolEnvironment() const {
  auto env = withoutDisplays();
  env.set("XDG_RUNTIME_DIR", runtime_.path().string());
  env.set("WAYLAND_DISPLAY", display_);
  env.set("SWAYSOCK", socket_);
  return env;
}

HeadlessSway::~HeadlessSway() {
  sway_.end(std::chrono::seconds(5));
}

void HeadlessSway::use(AppUnderTest& app) const {
  app.unsetEnv("DISPLAY");
  app.setEnv("WAYLAND_DISPLAY", display_);
  app.setEnv("GDK_BACKEND", "wayland");
  app.setEnv("XDG_RUNTIME_DIR", runtime_.path().string());
}

CommandResult HeadlessSway::run(const std::string& program, const std::vector<std::string>& arguments) const {
  platform::SpawnOptions options;
  options.executable = "/usr/bin/" + program;
  options.arguments = arguments;
  options.environment = toolEnvironment();
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) return {-1, error.message()};
  if (!process->waitUntil(Clock::now() + std::chrono::seconds(20))) {
    process->kill();
    // The killed process is waited for before its output is read, so the caller still gets what it
    // printed.
    testing_support::waitForExit(*process);
    return {-1, testing_support::readOutput(*process)};
  }
  return {testing_support::terminationStatus(*process).value_or(-1), testing_support::readOutput(*process)};
}

CommandResult HeadlessSway::swaymsg(const std::vector<std::string>& arguments) const {
  return run("swaymsg", arguments);
}

std::vector<HeadlessSway::View> HeadlessSway::views(pid_t pid) const {
  std::vector<View> found;
  // Exceptions are off: empty or broken output becomes a discarded value and so an empty list,
  // which a polling caller sees as no windows yet.
  auto tree = nlohmann::json::parse(swaymsg({"-t", "get_tree"}).output, nullptr, false);
  if (tree.is_discarded()) return found;
  std::function<void(const nlohmann::json&, bool)> walk = [&](const nlohmann::json& node, bool floating) {
    // Nodes without a pid count as 0 and so do not match a real process.
    if (node.value("pid", 0) == pid) {
      View view;
      view.x = node["rect"].value("x", 0);
      view.y = node["rect"].value("y", 0);
      view.width = node["window_rect"].value("width", 0);
      view.height = node["window_rect"].value("height", 0);
      view.floating = floating;
      view.focused = node.value("focused", false);
      view.shell = node.value("shell", "");
      view.title = node.value("name", "");
      // The key can be present with a null value, which get would reject by throwing.
      if (node.contains("app_id") && node["app_id"].is_string())
        view.appId = node["app_id"].get<std::string>();
      found.push_back(view);
    }
    // Tiled children come before floating ones at each level, and whatever lies below a floating
    // node inherits the flag.
    for (const auto& child : node.value("nodes", nlohmann::json::array())) walk(child, floating);
    for (const auto& child : node.value("floating_nodes", nlohmann::json::array())) walk(child, true);
  };
  walk(tree, false);
  return found;
}

std::filesystem::path HeadlessSway::screenshot(const std::filesystem::path& file) const {
  run("grim", {file.string()});
  return file;
}

}  // namespace testing_support
