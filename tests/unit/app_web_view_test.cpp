// The board view's policy, the page's dialogs, the title and opening projects, on the fake platform.

#include "tests/unit/app_fixture.h"
#include "ui/js_string.h"
#include "ui/open_project.h"
#include "ui/web_policy.h"

namespace testing_support {
namespace {

TEST(WebPolicy, KeepsLocalAddressesAndSendsWebAndMailOutside) {
  using enum WebPolicy::Navigation;
  // The whole host decides, not how the address begins: 127.0.0.1.example.com goes outside
  // although it starts like a local address, and [::1] is not counted as local. The port plays no
  // part, and a broken percent escape such as "100%/x" changes nothing. Outside go only mail and
  // non-local web addresses; the ftp, about, data and blob rows stay in the view.
  const std::vector<std::pair<std::string, WebPolicy::Navigation>> cases = {
      {"http://127.0.0.1:4242/#/cockpit", Allow},
      {"http://127.0.0.1:9999/other", Allow},
      {"https://localhost:8443/", Allow},
      {"ws://localhost/", Allow},
      {"https://example.com/", OpenOutside},
      {"HTTP://Example.com/", OpenOutside},
      {"http://127.0.0.1.example.com/", OpenOutside},
      {"http://[::1]:4242/", OpenOutside},
      {"mailto:team@example.com", OpenOutside},
      {"ftp://example.com/file", Allow},
      {"about:blank", Allow},
      {"data:text/html,<p>hi", Allow},
      {"blob:http://127.0.0.1:4242/1234", Allow},
      {"http://127.0.0.1:4242/100%/x", Allow},
      {"https://example.com/50%off", OpenOutside},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(WebPolicy::navigation(url), expected);
  }
}

TEST(WebPolicy, TitleIsTheProjectThenTheApp) {
  EXPECT_EQ(WebPolicy::title(std::string("alpha")), "alpha \u2014 Brell_osk");
  // The project name is not trimmed: its own trailing space and the separator's give two spaces
  // before the dash.
  EXPECT_EQ(WebPolicy::title(std::string(" my project ")), " my project  \u2014 Brell_osk");
  EXPECT_EQ(WebPolicy::title(std::string("")), "Brell_osk");
  // The title comes from a script's result, which can be any type; a number or no value gives the
  // plain app name, just like an empty string.
  EXPECT_EQ(WebPolicy::title(3.0), "Brell_osk");
  EXPECT_EQ(WebPolicy::title(std::monostate{}), "Brell_osk");
}

TEST(OpenProject, RegisterScriptCarriesThePathAsALiteral) {
  // The path holds both kinds of quote, a backslash and non-ASCII letters, the characters that
  // could end or change a JavaScript string literal if pasted in raw.
  const std::string path = "/home/ann/it's \"q\" \\ Ünïcode—проект";
  auto script = OpenProject::registerScript(path);
  const std::string head =
      "fetch('/api/projects/register', { method: 'POST', headers: { 'Content-Type': 'application/json' }, "
      "body: "
      "JSON.stringify({ path: ";
  // This has to stop the test on failure: the substr calls below start at head.size() and would
  // throw if the script were shorter than that.
  ASSERT_EQ(script.substr(0, head.size()), head);
  // The expected literal comes from jsString itself, so this test checks where the literal sits
  // and what surrounds it, not the escaping rules.
  auto literal = jsString(path);
  EXPECT_EQ(script.substr(head.size(), literal.size()), literal);
  EXPECT_EQ(script.substr(head.size() + literal.size()),
            " }) })\n"
            "  .then(r => r.json().then(j => ({ ok: r.ok, j })))\n"
            "  .then(({ ok, j }) => {\n"
            "    if (ok && j.slug) location.href = '/?project=' + encodeURIComponent(j.slug) + '#/cockpit';\n"
            "    else alert('Brell_osk could not open this folder: ' + ((j && (j.message || j.error)) || "
            "'unknown reason'));\n"
            "  })\n"
            "  .catch(e => alert('Brell_osk could not open this folder: ' + e.message));");
}

class AppWebView : public AppFixture {
 public:
  // Answers the readiness check with success and runs what is due now. The start picture is not
  // dropped here, so both views exist in the tests that use this.
  void launchShown() {
    launch();
    ready(true);
    queue.runDue();
  }
  bool lastScriptIs(const std::string& script) {
    // The empty check comes first because back() on an empty vector is undefined.
    return !web().scripts.empty() && web().scripts.back() == script;
  }
};

TEST_F(AppWebView, NavigationOutsideGoesToTheDesktopAndTheViewStays) {
  launchShown();
  EXPECT_TRUE(delegate->webViewShouldNavigate(web(), "http://localhost:5000/"));
  // False keeps the view where it is; the address is handed to the desktop instead, which the fake
  // app records in opened.
  EXPECT_FALSE(delegate->webViewShouldNavigate(web(), "https://example.com/docs"));
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/docs"});
  // The start picture is not the board view: nothing of this applies to it.
  EXPECT_TRUE(delegate->webViewShouldNavigate(*startView(), "https://example.com/"));
  // Still one entry: the start picture's navigation was allowed and also not passed to the
  // desktop.
  EXPECT_EQ(app.opened.size(), 1u);
}

TEST_F(AppWebView, NewWindowsOpenWebAndMailAddressesOutsideOnly) {
  launchShown();
  // The board's own address opens outside too, although the same address as a plain navigation
  // would stay in the view. The empty, file, ssh and javascript ones are dropped without an entry.
  for (std::string url : {"https://example.com/", "http://127.0.0.1:4242/#/ledger", "mailto:a@b.c", "",
                          "file:///etc/passwd", "ssh://host", "javascript:alert(1)"}) {
    delegate->webViewRequestsNewWindow(web(), url);
  }
  EXPECT_EQ(app.opened, (std::vector<std::string>{"https://example.com/", "http://127.0.0.1:4242/#/ledger",
                                                  "mailto:a@b.c"}));
}

TEST_F(AppWebView, ScriptedWindowsWithoutAClickOpenOnlyFromTheRunningBoardsOwnOrigin) {
  launchShown();
  delegate->webViewScriptRequestsNewWindow(web(), "https://example.com/a", "http://127.0.0.1:4242");
  // None of these is exactly the board's origin: another port, another spelling of this machine,
  // the "null" of an opaque origin, and no origin. The web address itself would be acceptable, so
  // only the origin can be the cause of the refusal.
  for (const char* origin : {"http://127.0.0.1:5000", "http://localhost:4242", "null", ""})
    delegate->webViewScriptRequestsNewWindow(web(), "https://example.com/b", origin);
  // The origin is right this time and the scheme is wrong: both conditions must hold.
  delegate->webViewScriptRequestsNewWindow(web(), "file:///etc/passwd", "http://127.0.0.1:4242");
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/a"});
  // While the board restarts, and once it has stopped for good, its old address is nobody's.
  delegate->boardDied(1);
  delegate->webViewScriptRequestsNewWindow(web(), "https://example.com/c", "http://127.0.0.1:4242");
  EXPECT_EQ(app.opened.size(), 1u);
  boardEndsForGood(1);
  // Port 4243 is the one a first restart uses in the restart tests, so the address after the ended
  // board's is refused as well.
  delegate->webViewScriptRequestsNewWindow(web(), "https://example.com/c", "http://127.0.0.1:4243");
  EXPECT_EQ(app.opened.size(), 1u);
}

TEST_F(AppWebView, PageDialogsAnswerAsTheUserChose) {
  launchShown();
  struct Case {
    platform::AlertAnswer answer;
    bool confirmed;
    std::optional<std::string> prompted;
  };
  // The answer is a button index and the typed text. Index 0 is OK, 1 is Cancel and -1 is no
  // button. OK with an empty field gives an empty string, which must stay distinct from nullopt
  // for a cancelled prompt; text typed before Cancel is discarded.
  const std::vector<Case> cases = {
      {{0, "typed"}, true, "typed"},
      {{0, ""}, true, ""},
      {{1, "typed"}, false, std::nullopt},
      {{-1, ""}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The reference is to an element of cases, which outlives the loop, so the last handler can
    // still answer the alert that follows it.
    app.answerAlert = [&c](const platform::AlertOptions&) { return c.answer; };
    EXPECT_EQ(delegate->webViewRunConfirm(web(), "Sure?"), c.confirmed);
    EXPECT_EQ(delegate->webViewRunPrompt(web(), "Name?", "preset"), c.prompted);
  }
  delegate->webViewRunAlert(web(), "Done.");
  ASSERT_GE(app.alerts.size(), 3u);
  // Four cases with a confirm and a prompt each make 8 alerts and the plain alert is the ninth, so
  // the last but one is the prompt of the fourth case.
  auto prompt = app.alerts[app.alerts.size() - 2];
  EXPECT_EQ(prompt.message, "Name?");
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_EQ(prompt.textField, "preset");
  EXPECT_EQ(app.alerts.back().message, "Done.");
  EXPECT_TRUE(app.alerts.back().buttons.empty()) << "the platform's single default button";
  EXPECT_FALSE(app.alerts.back().textField.has_value());
}

TEST_F(AppWebView, FinishedBoardNavigationSetsTheTitleFromThePage) {
  launchShown();
  std::string project = "alpha beta";
  // Plays the page: only the title script gets a project. The variable is captured by reference,
  // so assigning to it changes the answer to the next navigation.
  web().responder = [&project](const std::string& script) -> platform::ScriptValue {
    if (script == WebPolicy::titleScript) return project;
    return std::monostate{};
  };
  delegate->webViewDidFinishNavigation(web());
  // The title is set from the queue, not within the finish call, so the due work must run before
  // the title is read.
  queue.runDue();
  EXPECT_EQ(app.window->title(), "alpha beta \u2014 Brell_osk");
  project = "";
  delegate->webViewDidFinishNavigation(web());
  queue.runDue();
  EXPECT_EQ(app.window->title(), "Brell_osk");
  // A title answer after the delegate (and with it the window) is gone is dropped.
  project = "late";
  delegate->webViewDidFinishNavigation(web());
  delegate.reset();
  // There is no expectation after this: the check is that the queued answer runs without touching
  // the destroyed delegate.
  queue.runDue();
}

TEST_F(AppWebView, OnlyOpenFolderFromTheBoardsOwnOriginOpensTheChooser) {
  launchShown();
  struct Case {
    std::string handler, origin;
    platform::ScriptValue body;
    bool opens;
  };
  // Each refused row differs from the accepted first one in a single field, so it shows that this
  // field alone is enough to refuse. The trailing space in "open-folder " shows that the body must
  // match exactly.
  const std::vector<Case> cases = {
      {"brellosk", "http://127.0.0.1:4242", std::string("open-folder"), true},
      {"brellosk", "http://127.0.0.1:5000", std::string("open-folder"), false},
      {"brellosk", "http://localhost:4242", std::string("open-folder"), false},
      {"brellosk", "https://example.com", std::string("open-folder"), false},
      {"brellosk", "null", std::string("open-folder"), false},
      {"brellosk", "", std::string("open-folder"), false},
      {"other", "http://127.0.0.1:4242", std::string("open-folder"), false},
      {"brellosk", "http://127.0.0.1:4242", std::string("open-folder "), false},
      {"brellosk", "http://127.0.0.1:4242", 1.0, false},
      {"brellosk", "http://127.0.0.1:4242", std::monostate{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler + " " + c.origin);
    app.chooserCalls.clear();
    // The message takes handler, body, origin, in another order than the fields of Case.
    delegate->webViewDidReceiveScriptMessage(web(), {c.handler, c.body, c.origin});
    EXPECT_EQ(app.chooserCalls, c.opens ? std::vector<std::string>{"Open|Choose a project folder"}
                                        : std::vector<std::string>{});
  }
}

TEST_F(AppWebView, ChosenFolderIsRegisteredInTheBoardPage) {
  launchShown();
  // Cancelled: nothing happens.
  auto before = web().scripts.size();
  delegate->openProject();
  EXPECT_EQ(web().scripts.size(), before);

  app.chosenFolder = "/home/ann/My Project";
  delegate->openProject();
  EXPECT_TRUE(lastScriptIs(OpenProject::registerScript("/home/ann/My Project")));
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4242/#/cockpit")
      << "no reload when the board page is shown";
}

TEST_F(AppWebView, FolderChosenBeforeTheBoardPageWaitsForIt) {
  app.chosenFolder = "/home/ann/p";
  // Before the board has a port: dropped.
  launch();
  // Port 0 stands for a board without a port yet; the real one is put back below so that the rest
  // of the test has an origin to load.
  delegate->session().board()->port = 0;
  delegate->openProject();
  EXPECT_EQ(web().loads, std::vector<std::string>{"about:blank"});
  delegate->session().board()->port = 4242;

  // Another page is shown (another local server): the board page is loaded first, and the script runs only
  // once it has finished loading, however long that takes.
  web().currentURL = "http://127.0.0.1:5000/";
  delegate->openProject();
  EXPECT_EQ(web().loads, (std::vector<std::string>{"about:blank", "http://127.0.0.1:4242"}));
  web().currentURL = "http://127.0.0.1:5000/";  // still loading
  // Ten seconds do not use up the wait: the same choice still registers below.
  queue.advance(10);
  // A finish counts only if the view's address is then on the board's origin. Here it is still
  // port 5000, so the script is held back rather than sent to another server's page.
  delegate->webViewDidFinishNavigation(web());  // still the other page
  EXPECT_FALSE(lastScriptIs(OpenProject::registerScript("/home/ann/p")));
  web().currentURL = "http://127.0.0.1:4242/";
  delegate->webViewDidFinishNavigation(web());
  EXPECT_TRUE(lastScriptIs(OpenProject::registerScript("/home/ann/p")));
  auto scripts = web().scripts.size();
  delegate->webViewDidFinishNavigation(web());
  EXPECT_EQ(web().scripts.size(), scripts + 1) << "only the title script; the project registers once";

  // A board page that never loads: the choice is given up after the limit.
  web().currentURL = "";
  // An empty address is not the board's page, so this choice has to wait like the one above.
  delegate->openProject();
  queue.advance(OpenProject::pendingLimitSeconds + 1);
  web().currentURL = "http://127.0.0.1:4242/";
  scripts = web().scripts.size();
  delegate->webViewDidFinishNavigation(web());
  // The one new script is the title's; a choice still waiting would have added the register script
  // as a second.
  EXPECT_EQ(web().scripts.size(), scripts + 1);
}

TEST_F(AppWebView, AFolderWhosePathIsNotTextGetsTheFailureAlertAndALogLine) {
  launchShown();
  auto scripts = web().scripts.size();
  // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the path is a
  // valid file name on Linux but not valid text.
  app.chosenFolder = std::filesystem::path("/home/ann/caf\xe9");
  delegate->openProject();
  EXPECT_EQ(web().scripts.size(), scripts) << "nothing goes to the board";
  ASSERT_EQ(app.alerts.size(), 1u);
  EXPECT_EQ(
      app.alerts[0].message,
      "Brell_osk could not open this folder: its path is not UTF-8 text, so it cannot be sent to the board. "
      "Rename the folder and try again.");
  EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                      "open project: the chosen folder's path is not UTF-8 text; not sent to the board"),
            logLines.end());
}

TEST_F(AppWebView, ABoardThatStoppedTakesNoFolder) {
  launchShown();
  app.chosenFolder = "/home/ann/p";
  // The board stops while the chooser is up: the choice is dropped.
  app.whileChoosing = [&] { boardEndsForGood(1); };
  delegate->openProject();
  EXPECT_EQ(
      std::count(web().scripts.begin(), web().scripts.end(), OpenProject::registerScript("/home/ann/p")), 0);
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4242/#/cockpit");
  // Afterwards neither the menu nor a message from a page at its address opens the chooser.
  app.whileChoosing = nullptr;
  // The first call did open the chooser; without clearing its entry the final check could not tell
  // old calls from new.
  app.chooserCalls.clear();
  delegate->openProject();
  // The same message opens the chooser while the board runs, as tested above; only the stopped
  // board makes the difference.
  delegate->webViewDidReceiveScriptMessage(web(),
                                           {"brellosk", std::string("open-folder"), "http://127.0.0.1:4242"});
  EXPECT_TRUE(app.chooserCalls.empty());
}

}  // namespace
}  // namespace testing_support
