#pragma once
// Downloads from the app's web views. Content a view cannot show would be downloaded; a link can also ask for
// a download, and a page can start one from a blob. Every download passes the view's check twice: at the
// response and when it starts (for the ones that never were a response of the view). One that passes is saved
// only where the user chooses in a save dialog, which asks before it replaces a file. Main thread; private to
// platform/gtk.

#include <webkit2/webkit2.h>

#include <string>

namespace platform::gtk {

// A web view as its downloads see it.
class DownloadingView {
 public:
  virtual const std::string& downloadName() const = 0;  // names the view in the trail
  virtual bool mayDownload(const std::string& url) = 0;

 protected:
  ~DownloadingView() = default;
};

// Puts the downloads of `view` under `owner`'s check until `forgetDownloads`.
void watchDownloads(WebKitWebView* view, DownloadingView* owner);
void forgetDownloads(WebKitWebView* view, DownloadingView* owner);

}  // namespace platform::gtk
