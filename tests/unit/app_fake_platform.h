#pragma once
// A platform without a display for the delegate's tests: windows, web views and labels that record what was
// done to them, script evaluations that the test answers, and an application that records quits and menus and
// is its own desktop session (recording what the desktop was told).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/ui.h"
#include "tests/support/fake_main_queue.h"

namespace testing_support {

class FakeWebView final : public platform::WebView {
 public:
  FakeWebView(platform::WebViewOptions made, FakeMainQueue& queue)
      : options(std::move(made)), queue_(queue) {}

  struct Evaluation {
    std::string script;
    platform::ScriptCompletion done;
  };

  platform::WebViewOptions options;
  std::string currentURL;
  std::vector<std::string> loads;
  std::vector<std::string> scripts;  // every script evaluated (async function bodies too), in order
  std::vector<Evaluation> pending;   // evaluations with a completion, not yet answered
  bool hidden = false;
  bool removed = false;
  // When set, answers every evaluation with a completion on a later turn of the queue.
  std::function<platform::ScriptValue(const std::string&)> responder;

  std::string url() const override { return currentURL; }
  void load(const std::string& url, double) override {
    loads.push_back(url);
    currentURL = url;
  }
  void loadFile(const std::filesystem::path& file, const std::filesystem::path&) override {
    loads.push_back("file://" + file.string());
    currentURL = loads.back();
  }
  void reload() override { loads.push_back("reload"); }
  void evaluate(const std::string& script, platform::ScriptCompletion done) override {
    scripts.push_back(script);
    if (!done) return;
    if (responder) {
      auto value = responder(script);
      queue_.post([done, value] { done(value); });
    } else {
      pending.push_back({script, std::move(done)});
    }
  }
  void callAsyncJavaScript(const std::string& body, platform::ScriptCompletion done) override {
    evaluate(body, std::move(done));
  }
  void setHidden(bool h) override { hidden = h; }
  void remove() override { removed = true; }
  void focus() override {}
  // Paint waits are answered on the next turn of the queue, or, with `holdPaints`, kept until the test
  // answers.
  bool holdPaints = false;
  std::vector<std::function<void()>> paintWaits;
  void whenPainted(std::function<void()> done) override {
    if (holdPaints) {
      paintWaits.push_back(std::move(done));
    } else {
      queue_.post(std::move(done));
    }
  }

  // Answers every pending evaluation with `value`.
  void answerAll(const platform::ScriptValue& value) {
    auto answering = std::move(pending);
    pending.clear();
    for (auto& e : answering) e.done(value);
  }

 private:
  FakeMainQueue& queue_;
};

class FakeLabel final : public platform::Label {
 public:
  std::string value;
  bool isHidden = false;
  void setText(const std::string& text) override { value = text; }
  std::string text() const override { return value; }
  void setHidden(bool h) override { isHidden = h; }
  bool hidden() const override { return isHidden; }
};

class FakeWindow final : public platform::Window {
 public:
  FakeWindow(platform::WindowOptions made, FakeMainQueue& queue) : options(std::move(made)), queue_(queue) {}
  platform::WindowOptions options;
  std::vector<std::shared_ptr<FakeWebView>> webViews;
  std::vector<std::string> stacking;  // "web" and "label", back to front
  bool presented = false;

  void setTitle(const std::string& t) override { options.title = t; }
  std::string title() const override { return options.title; }
  std::shared_ptr<platform::WebView> addWebView(const platform::WebViewOptions& o) override {
    webViews.push_back(std::make_shared<FakeWebView>(o, queue_));
    stacking.push_back("web");
    return webViews.back();
  }
  std::shared_ptr<platform::Label> addLabel(const std::string& text, int) override {
    auto label = std::make_shared<FakeLabel>();
    label->value = text;
    stacking.push_back("label");
    return label;
  }
  void present(platform::WebView*) override { presented = true; }
  void close() override {}

 private:
  FakeMainQueue& queue_;
};

class FakeDefaults final : public platform::Defaults {
 public:
  std::map<std::string, std::string> values;
  int writes = 0;
  std::optional<std::string> string(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void set(const std::string& key, const std::string& value) override {
    values[key] = value;
    ++writes;
  }
};

class FakeSignalSource final : public platform::SignalSource {};

class FakeApplication final : public platform::Application, public platform::DesktopSession {
 public:
  explicit FakeApplication(FakeMainQueue& queue) : queue_(queue) {}

  FakeWindow* window = nullptr;
  std::optional<platform::MenuBar> menu;
  std::map<int, std::function<void()>> signalHandlers;
  int terminateRequests = 0;
  int terminateNowRequests = 0;
  std::vector<bool> replies;  // replyToApplicationShouldTerminate, in order
  std::vector<platform::AlertOptions> alerts;
  // Answers each alert as it is shown (the default: closed without a button).
  std::function<platform::AlertAnswer(const platform::AlertOptions&)> answerAlert;
  std::vector<std::string> chooserCalls;  // "prompt|message"
  std::optional<std::filesystem::path> chosenFolder;
  // Runs while the chooser is up (the board may stop meanwhile).
  std::function<void()> whileChoosing;
  std::optional<bool> darkAppearance;
  std::vector<std::string> opened;
  FakeDefaults storedDefaults;

  void setDelegate(std::weak_ptr<platform::ApplicationDelegate>) override {}
  void setApplicationId(const std::string&) override {}
  int run(int, char**) override { return 0; }
  void terminate() override { ++terminateRequests; }
  void terminateNow() override { ++terminateNowRequests; }
  void replyToApplicationShouldTerminate(bool quit) override { replies.push_back(quit); }
  std::unique_ptr<platform::SignalSource> watchSignal(int signal, std::function<void()> handler) override {
    signalHandlers[signal] = std::move(handler);
    return std::make_unique<FakeSignalSource>();
  }
  void setMainMenu(const platform::MenuBar& bar) override { menu = bar; }
  void allowWebContentToRead(const std::filesystem::path&) override {}
  void setRequestHeaderForOrigin(const std::string& origin, const std::string& name,
                                 const std::string& value) override {
    requestHeaders.push_back({origin, name, value});
  }
  struct RequestHeader {
    std::string origin, name, value;
  };
  std::vector<RequestHeader> requestHeaders;
  std::unique_ptr<platform::Window> createWindow(const platform::WindowOptions& options) override {
    auto made = std::make_unique<FakeWindow>(options, queue_);
    window = made.get();
    return made;
  }
  platform::AlertAnswer runAlert(const platform::AlertOptions& options) override {
    alerts.push_back(options);
    return answerAlert ? answerAlert(options) : platform::AlertAnswer{};
  }
  std::optional<std::filesystem::path> chooseFolder(const std::string& prompt,
                                                    const std::string& message) override {
    chooserCalls.push_back(prompt + "|" + message);
    if (whileChoosing) whileChoosing();
    return chosenFolder;
  }
  bool openURL(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::filesystem::path> shownFolders;
  bool folderShows = true;  // whether a file manager takes a folder
  void showFolder(const std::filesystem::path& folder, std::function<void(bool)> done) override {
    shownFolders.push_back(folder);
    done(folderShows);
  }
  void showAbout(const std::string& name, const std::string& version) override {
    abouts.push_back(name + " " + version);
  }
  std::vector<std::string> abouts;
  platform::Defaults& defaults() override { return storedDefaults; }
  void setDarkAppearance(bool dark) override { darkAppearance = dark; }
  bool desktopDark = false;
  bool prefersDark() override { return desktopDark; }

  // What the desktop was told, one line each: "inhibit 2 agents are working", "inhibit lifted",
  // "notify Fix login finished · alpha | 1 agent is working.", "withdraw", "launcher 2", "launcher hidden".
  std::vector<std::string> desktop;
  bool active = true;
  void inhibitLogout(const std::string& reason) override {
    desktop.push_back(reason.empty() ? "inhibit lifted" : "inhibit " + reason);
  }
  void sendNotification(const std::string&, const std::string& title, const std::string& body) override {
    desktop.push_back("notify " + title + (body.empty() ? "" : " | " + body));
  }
  void withdrawNotification(const std::string&) override { desktop.push_back("withdraw"); }
  void setLauncherCount(std::optional<int> count) override {
    desktop.push_back(count ? "launcher " + std::to_string(*count) : "launcher hidden");
  }
  bool isActive() const override { return active; }
  platform::DesktopSession& desktopSession() override { return *this; }

  // The recent-files store, most recent first, and the menus set later.
  std::vector<std::filesystem::path> recent;
  std::map<std::string, std::vector<platform::MenuItem>> menuItems;
  void addRecentFolder(const std::filesystem::path& folder) override {
    std::erase(recent, folder);
    recent.insert(recent.begin(), folder);
  }
  std::vector<std::filesystem::path> recentFolders() override { return recent; }
  void clearRecentFolders() override { recent.clear(); }
  void setMenuItems(const std::string& id, const std::vector<platform::MenuItem>& items) override {
    menuItems[id] = items;
  }

 private:
  FakeMainQueue& queue_;
};

}  // namespace testing_support
