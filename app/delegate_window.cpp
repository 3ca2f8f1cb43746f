// The main window: the board web view at the back, the start picture over it, the status label on top.

#include <system_error>

#include "app/app_delegate.h"
#include "board/bundle.h"
#include "startpicture/start_picture.h"
#include "ui/js_string.h"
#include "ui/open_project.h"

void AppDelegate::buildWindow() {
  // The app's own surfaces follow the desktop, and so does a board page that follows the system: web pages
  // take their "prefers-color-scheme" from this. The board's remembered theme paints only the start picture
  // (below); fed in here it would become the "system" theme that the board then remembers again.
  auto theme = app_.defaults().string(std::string(StartPicture::themeKey));
  app_.setDarkAppearance(app_.desktopSession().prefersDark());

  // The bundle's icon on the window (X11 shows it in the title bar and the window switcher) and in About.
  auto icon = Bundle_::resources() / "brell_osk.svg";
  if (!app_.setIcon(icon)) services_.log("icon: cannot read " + icon.string());

  window = app_.createWindow({.title = "Brell_osk",
                              .width = 1280,
                              .height = 820,
                              .minWidth = 900,
                              .minHeight = 600,
                              .frameName = "BrellOSKMain"});

  auto resources = Bundle_::resources();
  app_.allowWebContentToRead(resources);

  // The board view: persistent data (cookies and local storage of the board survive restarts), transparent
  // until the page paints, wired to this delegate.
  platform::WebViewOptions boardOptions;
  boardOptions.scriptMessageHandler = OpenProject::handlerName;
  boardOptions.delegate = weak_from_this();
  boardOptions.name = "board";
  web = window->addWebView(boardOptions);

  std::error_code ec;
  auto page = StartPicture::page();
  bool hasStartPage = std::filesystem::exists(page, ec);

  // The start picture: nothing of it survives the launch, and clicks go through it to the board.
  platform::WebViewOptions startOptions;
  startOptions.ephemeral = true;
  startOptions.passThrough = true;
  startOptions.name = "start";
  startOptions.delegate = weak_from_this();
  if (hasStartPage) {
    // The theme the board page had last time, there before the start page's own scripts run, so that a dark
    // board never starts with a light flash.
    if (theme && StartPicture::isTheme(*theme)) {
      startOptions.documentStartScripts.push_back("window.boskAppTheme = " + jsString(*theme) + ";");
    }
  }

  std::shared_ptr<platform::WebView> start;
  if (hasStartPage) {
    start = window->addWebView(startOptions);
    start->loadFile(page, resources);
  }
  // Covering with a start page, Gone without; the label below stands in for the picture until it has painted.
  picture->cover(std::move(start));
  // Last, so that it lies above both web views; 32 on each side keeps it within the width less 64. With a
  // start picture it says the same as the picture until the picture has painted (`pageLoaded`): a
  // sandboxed web process takes a while to paint its first frame, the window's own label does not.
  status = window->addLabel(startingText, 32);

  // The board view's web process starts now, alongside the board server, instead of once the board answers:
  // a sandboxed web process takes a good part of a second to start. The board's address later loads into it.
  // Both web processes start before the window shows: WebKit waits on the main thread for each one's
  // sandboxed bus proxy, and a window on the screen would stand still meanwhile.
  web->load("about:blank", 60.0);
  window->present(web.get());
}

void AppDelegate::applicationDesktopAppearanceChanged(bool dark) {
  // The window and a board page that follows the system change with the desktop; the start picture, if it is
  // still up, keeps the board's remembered theme.
  app_.setDarkAppearance(dark);
}
