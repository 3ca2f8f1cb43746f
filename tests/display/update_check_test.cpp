// The board's "Check for updates" screen in the real app: the app's copy trusts a test release key and finds
// its feed on a loopback server that sends the archive slowly. "Check now" shows the download's progress,
// then the ready message.

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"
#include "tests/display/release_feed.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Gives the page's driver `json` and waits until it took it: the hook holds one command at a time.
void give(AppUnderTest& app, const std::string& json) {
  auto control = app.useBoardHook();
  app.command(json);
  waitUntil([&] { return !fs::exists(control / "command"); }, 5);
}

// What the element at `selector` shows on the board page ("[hidden] " in front while it is hidden), asked
// through the board hook's page driver.
std::string shown(AppUnderTest& app, const std::string& selector) {
  const std::string prefix = "text " + selector + " ";
  size_t before = countWith(app.reports(), prefix);
  give(app, R"({"cmd":"text","selector":")" + selector + "\"}");
  std::string answer;
  waitUntil(
      [&] {
        auto lines = app.reports();
        if (countWith(lines, prefix) <= before) return false;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
          if (it->rfind(prefix, 0) == 0) {
            answer = it->substr(prefix.size());
            break;
          }
        }
        return true;
      },
      5);
  return answer;
}

bool showsWithin(AppUnderTest& app, const std::string& selector,
                 const std::function<bool(const std::string&)>& ok, double seconds, std::string& last) {
  return waitUntil([&] { return ok(last = shown(app, selector)); }, seconds);
}

TEST(UpdateCheckScreen, CheckNowShowsTheDownloadsProgressAndThenTheReadyMessage) {
  AppUnderTest app;
  fs::path bundle = app.copyBundle();
  app.useBoardHook();
  fs::path site = app.scratch() / "site";
  fs::create_directories(site);
  std::string publicKey = makeReleaseKey(app.scratch() / "release.key");
  ASSERT_EQ(publicKey.size(), 44u) << publicKey;

  // A release of 99.0.0: 1.5 MB of gzip data, sent in 64 KiB pieces 100 ms apart.
  fs::path archive = site / "Brell_osk-99.0.0.tar.gz";
  ASSERT_EQ(
      run("/bin/sh", {"-c", "head -c 1500000 /dev/urandom | gzip -1 > \"$0\"", archive.string()}).status, 0);
  fs::path signing = app.scratch() / "Info-99.plist";
  fs::copy_file(bundle / "Contents/Info.plist", signing);
  setPlistStrings(signing, {{"CFBundleShortVersionString", "99.0.0"}, {"BrellUpdatePublicKey", publicKey}});
  auto signedFeed = run(realNode(), {(sourceDir() / "scripts/release-feed.mjs").string(), "sign", "--key",
                                     (app.scratch() / "release.key").string(), "--archive", archive.string(),
                                     "--plist", signing.string(), "--out", (site / "feed.json").string()});
  ASSERT_EQ(signedFeed.status, 0) << signedFeed.err;
  ReleaseServer server(site, 100);
  setPlistStrings(bundle / "Contents/Info.plist", {{"BrellUpdatePublicKey", publicKey},
                                                   {"BrellUpdateFeedURL", server.base() + "/feed.json"}});

  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 60)) << app.boardLog();
  ASSERT_TRUE(app.waitForReport("driver at", 20)) << app.output();
  // The screen the menu's "Check for Updates…" shows; the app sends its first screen a moment after the load,
  // so the page is asked again until it is there.
  std::string last;
  ASSERT_TRUE(waitUntil(
      [&] {
        give(app, R"({"cmd":"go","url":"#/cockpit/settings/check"})");
        return (last = shown(app, "#update-running")).rfind("none", 0) != 0;
      },
      30))
      << last << "\n"
      << app.output();
  EXPECT_TRUE(showsWithin(
      app, "#update-running", [](const std::string& t) { return t == "0.1.0"; }, 20, last))
      << last;
  EXPECT_TRUE(showsWithin(
      app, "#update-finding", [](const std::string& t) { return t == "No check has run yet."; }, 10, last))
      << last;

  give(app, R"({"cmd":"click","selector":"#update-check-now"})");
  ASSERT_TRUE(app.waitForReport("clicked #update-check-now", 10));
  EXPECT_TRUE(showsWithin(
      app, ".update-progress",
      [](const std::string& t) {
        return t.rfind("Downloading…", 0) == 0 && t.ends_with("%") && t != "Downloading… 100%";
      },
      30, last))
      << last;
  app.screenshot("update-progress");
  EXPECT_TRUE(showsWithin(
      app, "#update-ready",
      [](const std::string& t) { return t == "Version 99.0.0 is ready: it installs when you quit"; }, 60,
      last))
      << last << "\n"
      << server.requests();
  EXPECT_EQ(shown(app, ".update-progress").rfind("[hidden]", 0), 0u);
  EXPECT_EQ(shown(app, "#update-finding"), "Version 99.0.0 was downloaded.");

  // This release is no app: it is not installed when the test ends the app.
  fs::remove(app.home() / ".brell_osk/app-update/staged.json");
}

}  // namespace
}  // namespace testing_support
