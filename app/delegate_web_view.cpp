// The board view's events: navigation policy, new-window requests, the page's dialogs and the window title.

#include "app/app_delegate.h"
#include "app/working_watch.h"
#include "board/board.h"
#include "ui/web_policy.h"

void AppDelegate::webViewDidFinishNavigation(platform::WebView& view) {
  if (picture->isPicture(view)) {
    picture->pageLoaded();
    return;
  }
  if (!web || &view != web.get()) return;
  boardPageReloaded_ = false;
  syncTitle();
  // The running agents are counted in the board's own page only.
  if (working && showsBoardPage()) working->boardPageShown();
  if (pendingProjectScript_ && showsBoardPage() && session_.state() != BoardSession::State::Restarting) {
    auto script = std::move(*pendingProjectScript_);
    pendingProjectScript_.reset();
    if (pendingProjectLimit_) queue_.cancel(*pendingProjectLimit_);
    pendingProjectLimit_.reset();
    web->evaluate(script);
  }
  if (showsBoardPage()) {
    picture->overBoard();
    // A page that drew its first screen while it loaded need not wait for the next tick to say so.
    if (picture->state() == StartPictureController::State::Watching) picture->poll();
  }
}

bool AppDelegate::webViewShouldNavigate(platform::WebView& view, const std::string& url) {
  if (!web || &view != web.get()) return true;
  if (WebPolicy::navigation(url) == WebPolicy::Navigation::Allow) return true;
  // A handler that cannot take it drops the address; the view stays where it was all the same.
  app_.openURL(url);
  return false;
}

void AppDelegate::webViewRequestsNewWindow(platform::WebView&, const std::string& url) {
  // Never a second board window: the page's window-opening call gets no window back.
  if (!url.empty() && WebPolicy::opensNewWindowOutside(url)) app_.openURL(url);
}

void AppDelegate::webViewScriptRequestsNewWindow(platform::WebView& view, const std::string& url,
                                                 const std::string& origin) {
  // Without a click only the running board's own frames may open a window; any other frame needs the
  // user's click, as WebKit asks of every page.
  if (!web || &view != web.get() || !boardRuns() || !session_.isBoardPage(origin)) {
    services_.log("window request refused (no click, from " + origin + ")");
    return;
  }
  webViewRequestsNewWindow(view, url);
}

namespace {

// The page's dialogs: its text, with "OK" and "Cancel" for a question (OK first, so Return answers it).
platform::AlertOptions pageDialog(const std::string& message, bool question) {
  platform::AlertOptions options;
  options.message = message;
  if (question) options.buttons = {"OK", "Cancel"};
  return options;
}

}  // namespace

void AppDelegate::webViewRunAlert(platform::WebView&, const std::string& message) {
  app_.runAlert(pageDialog(message, false));
}

bool AppDelegate::webViewRunConfirm(platform::WebView&, const std::string& message) {
  return app_.runAlert(pageDialog(message, true)).button == 0;
}

std::optional<std::string> AppDelegate::webViewRunPrompt(platform::WebView&, const std::string& message,
                                                         const std::string& defaultText) {
  auto options = pageDialog(message, true);
  options.textField = defaultText;
  auto answer = app_.runAlert(options);
  if (answer.button != 0) return std::nullopt;
  return answer.text;
}

void AppDelegate::syncTitle() {
  if (!web) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The name comes from the board a moment later: only the answer to the latest request counts.
  auto request = ++titleRequest_;
  web->callAsyncJavaScript(WebPolicy::titleScript, [weak, request](const platform::ScriptValue& project) {
    auto self = weak.lock();
    if (!self || !self->window || request != self->titleRequest_) return;
    self->window->setTitle(WebPolicy::title(project));
  });
}
