// bench_floor: the cheapest shell on the same engine, as a yardstick for the app's start. It forks the board
// server first thing, opens one window with one WebKitGTK view, and loads the board page as soon as the
// server prints that it listens. Nothing else: no start picture, no menu, no login shell, no readiness probe.
//
//   BRELL_OSK_BOARD_KEY=KEY bench_floor [--sandbox] EXTENSION_FOLDER NODE SERVER_SCRIPT LOG_FILE
//
// The board gets in as the app's does: the server inherits the key in its environment and a listening socket
// on 127.0.0.1 that this program bound (BRELL_OSK_BOARD_FD), and the app's own web process extension, loaded
// from EXTENSION_FOLDER (the bundle's Contents/Frameworks/web-extensions), adds the key's header to the
// view's requests to the board's origin; the key is not left in this program's own environment, which its
// web processes inherit. The server's output goes to LOG_FILE (as the app's goes to its board log). --sandbox
// turns the web-process sandbox on, as the app has it. SIGTERM or closing the window stops the server, waits
// for it and exits.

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

// A socket listening on 127.0.0.1 on a port the kernel picks, for the server; -1 when there is none.
int listenOnLoopback(std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(fd, SOMAXCONN) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = std::to_string(ntohs(address.sin_port));
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

struct Header {
  std::string origin, key;
};

// The app's web process extension takes the handler names, then the origin, the header's name and its value.
void initializeExtensions(WebKitWebContext* context, gpointer data) {
  auto* header = static_cast<Header*>(data);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(@assss)", g_variant_new_strv(nullptr, 0), header->origin.c_str(),
                             "X-Brell-Board-Key", header->key.c_str()));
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
  const char* given = g_getenv("BRELL_OSK_BOARD_KEY");
  if (argc - first != 4 || !given) {
    g_printerr(
        "usage: BRELL_OSK_BOARD_KEY=KEY bench_floor [--sandbox] EXTENSION_FOLDER NODE SERVER_SCRIPT "
        "LOG_FILE\n");
    return 2;
  }
  const char* extensions = argv[first];
  ++first;

  // The server first: it starts while GTK and WebKit load.
  int listenFd = listenOnLoopback(floor.port);
  floor.logFd = open(argv[first + 2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const gchar* serverArgv[] = {argv[first], argv[first + 1], "--no-open", nullptr};
  const gint sourceFds[] = {listenFd};
  const gint targetFds[] = {3};
  gchar** serverEnv = g_environ_setenv(g_get_environ(), "BRELL_OSK_BOARD_FD", "3", TRUE);
  std::string key = given;
  g_unsetenv("BRELL_OSK_BOARD_KEY");
  gint out = -1;
  GError* error = nullptr;
  if (listenFd < 0 || floor.logFd < 0 ||
      !g_spawn_async_with_pipes_and_fds(nullptr, serverArgv, serverEnv, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                        nullptr, -1, -1, -1, sourceFds, targetFds, 1, &floor.server, nullptr,
                                        &out, nullptr, &error)) {
    g_printerr("bench_floor: the server did not start: %s\n",
               error ? error->message : (listenFd < 0 ? "no socket" : "no log file"));
    return 1;
  }
  g_strfreev(serverEnv);
  close(listenFd);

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

  WebKitWebContext* context = webkit_web_context_get_default();
  Header header{"http://127.0.0.1:" + floor.port, key};
  webkit_web_context_set_web_extensions_directory(context, extensions);
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(initializeExtensions), &header);
  if (sandbox) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_add_path_to_sandbox(context, extensions, TRUE);
  }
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
