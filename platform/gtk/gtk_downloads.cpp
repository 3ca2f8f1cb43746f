/*
 * Routes what a web view cannot display, and the downloads WebKit starts, through the owner's
 * check and then a save dialog. An owner is tied to its view twice: as the data of the policy
 * handler and as object data on the view, where the context-wide start handler finds it again. A
 * permitted response becomes a download, which then comes back through that start handler and gets
 * its destination from the dialog. The owner is held as a bare pointer, so it must be forgotten
 * before it is destroyed if the view lives on.
 */
#include <string>

#include "platform/glib/trace.h"
#include "platform/gtk/gtk_downloads.h"

namespace platform::gtk {
namespace {

constexpr const char* viewKey = "brell-osk-web-view";

gboolean decideResponse(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // FALSE leaves navigation and new-window decisions, and content the view can show, to other
  // handlers and WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
  auto* self = static_cast<DownloadingView*>(data);
  const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  std::string url = uri ? uri : "";
  if (self->mayDownload(url)) {
    webkit_policy_decision_download(decision);
  } else {
    trace(self->downloadName() + " download refused " + url);
    webkit_policy_decision_ignore(decision);
  }
  // Both branches have settled the decision, so WebKit must not apply its default as well.
  return TRUE;
}

gboolean chooseDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  // Only a plain name from the page: no folders, and nothing hidden.
  g_autofree gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
  std::string name = base;
  while (!name.empty() && name[0] == '.') name.erase(0, 1);
  // "../../.profile" has become "profile" by here; "..." has lost all its dots and "/" is its own
  // basename, so both end as "download".
  if (name.empty() || name == "/") name = "download";

  // The view can be null, and a view outside any window is its own toplevel; the dialog then opens
  // without a parent.
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save File", top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
      "Cancel", GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  g_signal_connect(dialog, "confirm-overwrite",
                   G_CALLBACK(+[](GtkFileChooser* c, gpointer) -> GtkFileChooserConfirmation {
                     g_autofree gchar* file = gtk_file_chooser_get_filename(c);
                     trace(std::string("save dialog asks to replace ") + (file ? file : ""));
                     return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;
                   }),
                   nullptr);
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(chooser, downloads ? downloads : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  trace("save dialog " + name);
  // Read while the dialog still exists. It stays null on Cancel or when the dialog is closed, and
  // both cancel the download.
  g_autofree gchar* chosen = nullptr;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) chosen = gtk_file_chooser_get_uri(chooser);
  gtk_widget_destroy(dialog);
  if (!chosen) {
    trace("download cancelled");
    webkit_download_cancel(download);
    return TRUE;
  }
  // The dialog asked before a file is replaced; WebKit on its own would refuse to write and then remove the
  // existing file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, chosen);
  trace(std::string("download to ") + chosen);
  return TRUE;
}

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // Null for a download without a view or from a forgotten view, and both are refused below.
  auto* self = view ? static_cast<DownloadingView*>(g_object_get_data(G_OBJECT(view), viewKey)) : nullptr;
  const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string url = uri ? uri : "";
  if (!self || !self->mayDownload(url)) {
    trace(std::string(self ? self->downloadName() : "unknown") + " download refused " + url);
    // Cancelled before a destination was chosen: nothing is written.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                       webkit_download_cancel(d);
                       return TRUE;
                     }),
                     nullptr);
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(chooseDestination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     // WebKit emits "finished" after "failed" too, so this trace alone does not
                     // prove success.
                     const gchar* destination = webkit_download_get_destination(d);
                     if (destination) trace(std::string("download finished ") + destination);
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                     trace(std::string("download failed ") + (error ? error->message : ""));
                   }),
                   nullptr);
}

void watchContext() {
  // The default context is shared, so one connection serves its views; a second would run
  // downloadStarted twice per download.
  static bool watching = false;
  if (watching) return;
  watching = true;
  g_signal_connect(webkit_web_context_get_default(), "download-started", G_CALLBACK(downloadStarted),
                   nullptr);
}

}  // namespace

void watchDownloads(WebKitWebView* view, DownloadingView* owner) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decideResponse), owner);
  g_object_set_data(G_OBJECT(view), viewKey, owner);
  watchContext();
}

void forgetDownloads(WebKitWebView* view, DownloadingView* owner) {
  // Matches by data alone: any other handler connected to this view with the same owner pointer
  // goes too.
  g_signal_handlers_disconnect_by_data(view, owner);
  // Downloads already under way keep their handlers, which do not use the owner.
  g_object_set_data(G_OBJECT(view), viewKey, nullptr);
}

}  // namespace platform::gtk
