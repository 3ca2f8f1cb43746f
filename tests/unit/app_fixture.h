#pragma once
// The application delegate on the fake platform with a fake clock: a bundle in a temporary folder (with or
// without "start.html"), a board whose start, readiness and stop the test decides, and a record of what the
// delegate did through its services.

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "app/app_delegate.h"
#include "board/board.h"
#include "board/bundle.h"
#include "tests/support/test_env.h"
#include "tests/unit/app_fake_platform.h"

namespace testing_support {

class AppFixture : public ::testing::Test {
 public:
  void SetUp() override {
    writeFile(bundle_ / "Brell_osk.app/Contents/Resources/start.html", "<!doctype html><title>start</title>");
    Bundle_::overrideBundlePath(bundle_ / "Brell_osk.app");
  }
  void TearDown() override { Bundle_::overrideBundlePath(std::nullopt); }

  void removeStartPage() { std::filesystem::remove(bundle_ / "Brell_osk.app/Contents/Resources/start.html"); }

  AppServices services() {
    AppServices s;
    s.makeBoard = [this] { return std::make_shared<Board>(queue); };
    s.loginPath = [this](std::function<void(std::string)> done) {
      if (holdLoginPath) {
        loginPathDone = std::move(done);
      } else {
        done("/usr/bin:/bin");
      }
    };
    s.startBoard = [this](Board& board, const std::string& path) {
      events.push_back("start board");
      boardPath = path;
      if (startError)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), *startError);
      board.port = board.port == 0 ? 4242 : board.port + 1;  // each start its own port
    };
    s.waitReady = [this](Board&, double timeout, std::function<void(bool)> done) {
      events.push_back("wait " + std::to_string(static_cast<int>(timeout)));
      ready = std::move(done);
    };
    s.stopBoard = [this](Board&) { events.push_back("stop board"); };
    s.storageProblem = [this] { return storageProblem; };
    s.reportStarted = [this] {
      events.push_back("reportStarted");
      loadsWhenReported = static_cast<long>(web().loads.size());
    };
    s.installOnQuit = [] { return std::string("skipped: nothing staged"); };
    s.installCommand = [] { return std::string("written"); };
    s.activatePlugin = [](std::function<void(std::string)> done) { done("active 1.0"); };
    s.installDesktopEntry = [] { return std::string("unchanged"); };
    s.log = [this](const std::string& line) { logLines.push_back(line); };
    s.runInBackground = [](std::function<void()> job) { job(); };
    s.queue = &queue;
    s.clock = &clock;
    return s;
  }

  // The board ends with `code` at its start and at every restart, until the restarts give up.
  void boardEndsForGood(int code) {
    for (int i = 0; i <= BoardRestarts::limit; ++i) {
      delegate->session().board()->onExit(code);
      queue.advance(10);
    }
  }

  // Creates the delegate now (the start picture's clock starts here).
  void create() { delegate = AppDelegate::create(app, services()); }

  // Creates the delegate and runs the launch; the board answers when the test calls `ready`.
  void launch() {
    create();
    delegate->applicationDidFinishLaunching();
  }

  FakeWebView& web() { return static_cast<FakeWebView&>(*delegate->web); }
  FakeLabel& status() { return static_cast<FakeLabel&>(*delegate->status); }
  // The start picture view as the window made it (it outlives the delegate's `start` field).
  FakeWebView* startView() {
    return app.window && app.window->webViews.size() > 1 ? app.window->webViews[1].get() : nullptr;
  }

  ScopedHome home_;
  TempDir bundle_{"brell-app-bundle"};
  FakeClock clock;
  FakeMainQueue queue{clock};
  FakeApplication app{queue};
  std::optional<std::string> startError;
  std::optional<std::string> storageProblem;  // what the data folder's check finds
  bool holdLoginPath = false;                 // the login shell answers when the test calls `loginPathDone`
  std::function<void(std::string)> loginPathDone;
  std::string boardPath;
  std::function<void(bool)> ready;
  std::vector<std::string> events;
  std::vector<std::string> logLines;
  long loadsWhenReported = -1;  // board view loads at the time the start was reported
  std::shared_ptr<AppDelegate> delegate;
};

}  // namespace testing_support
