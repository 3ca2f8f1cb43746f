#include <libsoup/soup.h>

#include <cmath>
#include <memory>

#include "platform/glib/glib_ownership.h"
#include "platform/http_probe.h"

namespace platform {
namespace {

struct Request {
  std::function<void(bool)> done;
  gtk::GObjectPtr<SoupMessage> message;
};

// One session for the probes of the process, used from the main thread only.
SoupSession* session(guint timeoutSeconds) {
  static SoupSession* shared = nullptr;
  if (!shared) {
    shared = soup_session_new();
    // The server is on loopback: a proxy from the environment must neither see the request nor answer for it.
    soup_session_set_proxy_resolver(shared, nullptr);
  }
  soup_session_set_timeout(shared, timeoutSeconds);
  return shared;
}

}  // namespace

void httpAnswers(const std::string& url, double timeoutSeconds, std::function<void(bool)> done) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
  if (!message) {
    // Not a usable address: answered later, like every outcome.
    using Done = std::function<void(bool)>;
    auto boxed = gtk::box(std::move(done));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          gtk::Box<Done>::of(data)(false);
          return G_SOURCE_REMOVE;
        },
        boxed.data, boxed.destroy);
    return;
  }
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  // One question, no kept connection: the server must not wait for an idle probe connection when it stops.
  soup_message_headers_replace(soup_message_get_request_headers(message), "Connection", "close");
  auto seconds = static_cast<guint>(std::max(1.0, std::ceil(timeoutSeconds)));
  auto pending = gtk::box(Request{std::move(done), gtk::GObjectPtr<SoupMessage>(message)});
  soup_session_send_async(
      session(seconds), message, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto request = gtk::Box<Request>::take(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GInputStream) body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        bool answered = body != nullptr && soup_message_get_status(request->message.get()) > 0;
        request->message.reset();
        request->done(answered);
      },
      pending.data);
}

}  // namespace platform
