// bench_floor: the cheapest shell on the same engine, as a yardstick for the app's start. It forks the board
// server first thing, opens one window with one WebKitGTK view, and loads the board page as soon as the
// server prints that it listens. Nothing else: no start picture, no menu, no login shell, no readiness probe.
//
//   bench_floor [--sandbox] NODE SERVER_SCRIPT LOG_FILE
//
// The server's output goes to LOG_FILE (as the app's goes to its board log). --sandbox turns the web-process
// sandbox on, as the app has it. SIGTERM or closing the window stops the server, waits for it and exits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

struct Floor {
  GPid server = 0;
  int logFd = -1;
  std::string port;
  std::string seen;  // the server's output until it listens
  GtkWidget* view = nullptr;
  bool loaded = false;
  bool stopping = false;
};

std::string freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return std::to_string(port);
}

gboolean serverOutput(gint fd, GIOCondition, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return G_SOURCE_REMOVE;
  if (write(floor->logFd, buffer, n) != n) return G_SOURCE_REMOVE;
  if (!floor->loaded) {
    floor->seen.append(buffer, n);
    if (floor->seen.find("listening on") != std::string::npos) {
      floor->loaded = true;
      std::string url = "http://127.0.0.1:" + floor->port + "/#/cockpit";
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(floor->view), url.c_str());
    }
  }
  return G_SOURCE_CONTINUE;
}

void serverEnded(GPid pid, gint, gpointer) {
  g_spawn_close_pid(pid);
  gtk_main_quit();
}

void stop(Floor* floor) {
  if (floor->stopping) return;
  floor->stopping = true;
  kill(floor->server, SIGTERM);  // serverEnded ends the loop
}

}  // namespace

int main(int argc, char** argv) {
  Floor floor;
  int first = 1;
  bool sandbox = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
  if (sandbox) first = 2;
  if (argc - first != 3) {
    g_printerr("usage: bench_floor [--sandbox] NODE SERVER_SCRIPT LOG_FILE\n");
    return 2;
  }

  // The server first: it starts while GTK and WebKit load.
  floor.port = freePort();
  floor.logFd = open(argv[first + 2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const gchar* serverArgv[] = {argv[first], argv[first + 1],    "--no-open",
                               "--port",    floor.port.c_str(), nullptr};
  gint out = -1;
  GError* error = nullptr;
  if (floor.logFd < 0 ||
      !g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(serverArgv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                nullptr, nullptr, &floor.server, nullptr, &out, nullptr, &error)) {
    g_printerr("bench_floor: the server did not start: %s\n", error ? error->message : "no log file");
    return 1;
  }

  gtk_init(&argc, &argv);
  g_unix_fd_add(out, G_IO_IN, serverOutput, &floor);
  g_child_watch_add(floor.server, serverEnded, nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer data) -> gboolean {
        stop(static_cast<Floor*>(data));
        return G_SOURCE_CONTINUE;
      },
      &floor);

  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     stop(static_cast<Floor*>(data));
                     return TRUE;
                   }),
                   &floor);
  floor.view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), floor.view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
