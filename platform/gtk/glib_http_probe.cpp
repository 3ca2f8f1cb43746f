#include <libsoup/soup.h>

#include <cmath>
#include <memory>

#include "platform/http_probe.h"

namespace platform {
namespace {

struct Request {
  std::function<void(bool)> done;
  SoupMessage* message;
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
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* callback = static_cast<std::function<void(bool)>*>(data);
          (*callback)(false);
          return G_SOURCE_REMOVE;
        },
        new std::function<void(bool)>(std::move(done)),
        [](gpointer data) { delete static_cast<std::function<void(bool)>*>(data); });
    return;
  }
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  // One question, no kept connection: the server must not wait for an idle probe connection when it stops.
  soup_message_headers_replace(soup_message_get_request_headers(message), "Connection", "close");
  auto seconds = static_cast<guint>(std::max(1.0, std::ceil(timeoutSeconds)));
  auto* pending = new Request{std::move(done), message};
  soup_session_send_async(
      session(seconds), message, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        bool answered = body != nullptr && soup_message_get_status(request->message) > 0;
        if (body) g_object_unref(body);
        if (error) g_error_free(error);
        g_object_unref(request->message);
        request->done(answered);
      },
      pending);
}

}  // namespace platform
