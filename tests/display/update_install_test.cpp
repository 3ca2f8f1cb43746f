// An update installed for real, from outside: a copy of the built bundle is installed in a folder whose path
// holds a space, quotes and "(1)"; a second copy whose Info.plist says 99.0.0 is packed by scripts/package.sh
// and staged by the bundled CLI. The installed app starts in the X server and is asked to quit; the install
// helper then swaps the bundle and starts the new version, or puts the old one back when the new one's board
// never answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/display/app_under_test.h"
#include "tests/display/release_feed.h"
#include "tests/support/child_process.h"
#include "tests/support/stock_tools.h"
#include "tests/support/test_env.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The instances of the app at `executable`. A child that the app has forked and that has not yet run its own
// program shows the app's command line for a moment; it is not an instance.
std::vector<pid_t> running(const fs::path& executable) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != executable.string()) continue;
    pid_t id = std::stoi(name);
    parents[id] = parentOf(id);
  }
  std::vector<pid_t> ids;
  for (auto [id, parent] : parents)
    if (!parents.contains(parent)) ids.push_back(id);
  return ids;
}

void endAll(const fs::path& executable) {
  for (pid_t id : running(executable)) ::kill(id, SIGTERM);
  waitUntil([&] { return running(executable).empty(); }, 20);
  for (pid_t id : running(executable)) ::kill(id, SIGKILL);
}

// Every file below `root` with its mode and content, links with their targets.
std::string tree(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(entry.path(), root).string();
    auto status = fs::symlink_status(entry.path());
    line += " " + std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status)) {
      line += " -> " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      line += " " + std::to_string(std::hash<std::string>()(readFile(entry.path())));
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string versionOf(const fs::path& app) {
  auto result =
      runCommand((bundleDir() / "Contents/MacOS/brell-osk-install-tool").string(),
                 {"info-string", (app / "Contents/Info.plist").string(), "CFBundleShortVersionString"});
  return result.output;
}

class UpdateInstall {
 public:
  UpdateInstall() {
    fs::create_directories(home() / ".config");
    fs::create_directories(home() / ".local/share");
    fs::create_directories(home() / ".cache");
    fs::create_directories(logs());
    node_ = (bundleDir() / "Contents/Resources/node/bin/node").string();
    copyBundle(app());
  }

  fs::path root() const { return root_.path(); }
  fs::path home() const { return root_ / "home"; }
  void setEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }
  fs::path apps() const { return root_ / "Apps 'q\" (1)"; }
  fs::path app() const { return apps() / "Brell_osk.app"; }
  fs::path executable() const { return app() / "Contents/MacOS/Brell_osk"; }
  fs::path update() const { return root_ / "state/app-update"; }
  fs::path logs() const { return home() / ".local/state/Brell_osk"; }
  std::string updateLog() const { return readFile(logs() / "update.log"); }

  // A copy of the built bundle whose runtime is a small script that runs the built bundle's node (the real
  // runtime is large, and packing it twice per test is slow).
  void copyBundle(const fs::path& target) const {
    fs::create_directories(target);
    fs::copy(bundleDir(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(target / "Contents/Resources/node");
    writeFile(target / "Contents/Resources/node/bin/node", "#!/bin/sh\nexec '" + node_ + "' \"$@\"\n", 0755);
  }

  // Packs a copy of the installed app that says `version` (with a board that never answers when
  // `silentBoard`, and with the further Info.plist strings `plist`) with scripts/package.sh and `options`;
  // the archive's path.
  std::string packNewVersion(const std::string& version, bool silentBoard, std::vector<std::string> options,
                             std::vector<std::pair<std::string, std::string>> plist = {}) const {
    fs::path next = root_ / "next/Brell_osk.app";
    copyBundle(next);
    plist.insert(plist.begin(), {{"CFBundleShortVersionString", version}, {"CFBundleVersion", version}});
    setPlistStrings(next / "Contents/Info.plist", plist);
    if (silentBoard) {
      writeFile(next / "Contents/Resources/brell-osk/board/packages/board/server.mjs",
                "setInterval(() => {}, 1000);\n");
    }
    options.insert(options.begin(), {"--bundle", next.string()});
    auto packed = run(sourceDir() / "scripts/package.sh", options);
    EXPECT_EQ(packed.status, 0) << packed.err;
    std::string archive = packed.out.substr(0, packed.out.find('\n'));
    EXPECT_TRUE(archive.find("/Brell_osk-" + version + "-linux-") != std::string::npos &&
                archive.ends_with(".tar.gz"))
        << archive;
    return archive;
  }

  // Packs 99.0.0 and stages the archive by hand with the bundled CLI.
  void stageNewVersion(bool silentBoard) {
    std::string archive = packNewVersion("99.0.0", silentBoard, {"--out", (root_ / "dist").string()});
    auto staged = run(node_,
                      {(app() / "Contents/Resources/brell-osk/index.mjs").string(), "app-update", "stage",
                       archive, "--version", "99.0.0"},
                      {{"HOME", home().string()}, {"BRELL_OSK_HOME", (root_ / "state").string()}});
    ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    staged_ = nlohmann::json::parse(staged.out);
    ASSERT_EQ(staged_["state"], "staged");
    ASSERT_TRUE(staged_["dmg"].get<std::string>().ends_with(".tar.gz"));
  }
  const nlohmann::json& staged() const { return staged_; }

  // Starts the installed app as a user would, with `extraPath` in front of PATH when given, or with
  // `onlyPath` as the whole PATH.
  void start(const std::string& extraPath = "", const std::string& onlyPath = "") {
    auto environment = platform::Environment::current();
    environment.set("HOME", home().string());
    environment.set("XDG_CONFIG_HOME", (home() / ".config").string());
    environment.set("XDG_DATA_HOME", (home() / ".local/share").string());
    environment.set("XDG_CACHE_HOME", (home() / ".cache").string());
    environment.remove("XDG_STATE_HOME");
    environment.set("BRELL_OSK_HOME", (root_ / "state").string());
    for (const auto& [name, value] : extraEnv_) environment.set(name, value);
    environment.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    environment.remove("AT_SPI_BUS_ADDRESS");
    if (!extraPath.empty()) {
      environment.set("PATH", extraPath + ":" + environment.get("PATH").value_or("/usr/bin:/bin"));
    }
    if (!onlyPath.empty()) environment.set("PATH", onlyPath);
    platform::SpawnOptions options;
    options.executable = executable();
    options.environment = environment;
    options.workingDirectory = home();
    options.standardOutput = platform::SpawnOptions::Stream::File;
    options.standardError = platform::SpawnOptions::Stream::File;
    options.outputFile = root_ / "output.log";
    std::error_code error;
    process_ = platform::Process::spawn(options, error);
    ASSERT_TRUE(process_) << error.message();
  }

  // Waits for the board to answer (the started marker), then quits the app with SIGTERM and reaps it.
  void quitOnceStarted() {
    ASSERT_TRUE(waitUntil([&] { return fs::exists(update() / "started-0.1.0"); }, 60))
        << readFile(root_ / "output.log");
    ::kill(process_->pid(), SIGTERM);
    ASSERT_TRUE(process_->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  }

  std::string appLog() const {
    // Where the app keeps its own log differs between versions; read whichever exists.
    std::string log = readFile(logs() / "app.log");
    return log.empty() ? readFile(home() / "Library/Logs/Brell_osk/app.log") : log;
  }

  ~UpdateInstall() {
    if (process_ && process_->running()) {
      process_->kill();
      testing_support::waitForExit(*process_);
    }
    endAll(executable());
  }

 private:
  TempDir root_{"brell-update"};
  std::map<std::string, std::string> extraEnv_;
  std::string node_;
  nlohmann::json staged_;
  std::shared_ptr<platform::Process> process_;
};

// The app, and so its install helper, sees nothing on PATH but the tools every desktop has.
TEST(UpdateInstall, AStagedArchiveIsInstalledAtQuitAndTheNewVersionStarts) {
  UpdateInstall u;
  u.stageNewVersion(false);
  fs::path archive = u.staged()["dmg"].get<std::string>();
  fs::path stock = u.home() / "stock-tools";
  makeStockTools(stock);
  u.start("", stock.string());
  u.quitOnceStarted();
  EXPECT_TRUE(contains(u.appLog(), "update on quit: started helper for 99.0.0\n")) << u.appLog();

  // The helper swaps the bundle and starts 99.0.0, which writes its marker once its board answers.
  ASSERT_TRUE(
      waitUntil([&] { return contains(u.updateLog(), "started 99.0.0; previous version removed"); }, 150))
      << u.updateLog();
  EXPECT_EQ(versionOf(u.app()), "99.0.0");
  EXPECT_EQ(namesIn(u.apps()), std::vector<std::string>{"Brell_osk.app"});  // the old copy is gone
  EXPECT_TRUE(fs::is_regular_file(u.update() / "started-99.0.0"));
  EXPECT_FALSE(fs::exists(u.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(u.update() / "failed.json"));
  EXPECT_FALSE(fs::exists(archive));
  // The new version runs, on the user's display, and only it.
  EXPECT_TRUE(waitUntil([&] { return running(u.executable()).size() == 1; }, 10))
      << running(u.executable()).size();
  std::string log = u.updateLog();
  EXPECT_TRUE(contains(log, "Z installed 99.0.0 at " + u.app().string() + ", starting it\n")) << log;
  EXPECT_FALSE(contains(log, "failed"));
  EXPECT_FALSE(contains(log, "two renames"));
}

// A release made with scripts/package.sh and a key reaches the running app by itself: its board checks the
// signed feed on a loopback server, downloads and stages 0.2.0; at quit the helper installs it, and the new
// version's board answers.
TEST(UpdateInstall, ASignedReleaseOnTheFeedReachesTheRunningAppAndInstallsAtQuit) {
  UpdateInstall u;
  fs::path key = u.root() / "keys/release.key";
  fs::create_directories(key.parent_path());
  std::string publicKey = makeReleaseKey(key);
  ASSERT_EQ(publicKey.size(), 44u) << publicKey;
  fs::path site = u.root() / "site";
  fs::create_directories(site);
  ReleaseServer server(site);
  ASSERT_NE(server.base(), "http://127.0.0.1:");
  const std::vector<std::pair<std::string, std::string>> trust = {
      {"BrellUpdatePublicKey", publicKey}, {"BrellUpdateFeedURL", server.base() + "/feed.json"}};
  setPlistStrings(u.app() / "Contents/Info.plist", trust);
  std::string archive =
      u.packNewVersion("0.2.0", false, {"--out", site.string(), "--sign-key", key.string()}, trust);
  fs::path feed = archive.substr(0, archive.size() - 7) + ".feed.json";
  ASSERT_TRUE(fs::exists(feed)) << feed;
  fs::rename(feed, site / "feed.json");

  u.setEnv("BOARD_UPDATE_CHECK_DELAY_MS", "0");
  u.start();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(u.update() / "staged.json"); }, 90)) << server.requests();
  auto staged = nlohmann::json::parse(readFile(u.update() / "staged.json"), nullptr, false);
  EXPECT_EQ(staged.value("origin", ""), "feed");
  EXPECT_EQ(staged.value("version", ""), "0.2.0");
  EXPECT_TRUE(contains(server.requests(), "GET /feed.json\n"));
  EXPECT_TRUE(contains(server.requests(), "GET /" + fs::path(archive).filename().string() + "\n"));
  u.quitOnceStarted();
  EXPECT_TRUE(contains(u.appLog(), "update on quit: started helper for 0.2.0\n")) << u.appLog();

  ASSERT_TRUE(
      waitUntil([&] { return contains(u.updateLog(), "started 0.2.0; previous version removed"); }, 150))
      << u.updateLog();
  EXPECT_EQ(versionOf(u.app()), "0.2.0");
  EXPECT_TRUE(fs::is_regular_file(u.update() / "started-0.2.0"));  // its board answered
  EXPECT_FALSE(fs::exists(u.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(u.update() / "failed.json"));
}

TEST(UpdateInstall, ANewVersionWhoseBoardNeverAnswersIsRolledBack) {
  UpdateInstall u;
  u.stageNewVersion(true);
  std::string before = tree(u.app());
  // The helper's 90 s wait for the marker, shortened: its `sleep` sleeps briefly.
  fs::path bin = u.home() / "fast-bin";
  writeFile(bin / "sleep", "#!/bin/sh\nexec /bin/sleep 0.03\n", 0755);
  u.start(bin.string());
  u.quitOnceStarted();
  fs::remove(u.update() / "started-0.1.0");

  ASSERT_TRUE(waitUntil([&] { return contains(u.updateLog(), "failed: app-install-start-failed"); }, 150))
      << u.updateLog();
  // The previous version is back in place, byte-identical, and running again: its board answers.
  EXPECT_EQ(tree(u.app()), before);
  EXPECT_EQ(namesIn(u.apps()), std::vector<std::string>{"Brell_osk.app"});
  EXPECT_TRUE(waitUntil([&] { return fs::exists(u.update() / "started-0.1.0"); }, 60));
  EXPECT_TRUE(waitUntil([&] { return running(u.executable()).size() == 1; }, 10))
      << running(u.executable()).size();
  auto record = nlohmann::json::parse(readFile(u.update() / "failed.json"), nullptr, false);
  EXPECT_EQ(record["reason"], "app-install-start-failed");
  EXPECT_EQ(record["version"], "99.0.0");
  EXPECT_FALSE(fs::exists(u.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(u.update() / "started-99.0.0"));
  EXPECT_TRUE(contains(u.updateLog(), "Z installed 99.0.0 at " + u.app().string() + ", starting it\n"));
}

}  // namespace
}  // namespace testing_support
