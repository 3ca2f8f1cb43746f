// The real board server as another local account meets it: it knows the port (every account can read a
// command line), but not the key, which lives only in the board's environment and in a file of the user's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/bundle.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

namespace testing_support {
namespace {

// The status code of one HTTP request, or 0 when there was no answer. Only system calls, so that it can run
// in a child forked from this threaded process.
int statusOf(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  char answer[64] = {};
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    std::size_t got = 0;
    ssize_t n;
    while (got < 12 && (n = ::read(fd, answer + got, sizeof answer - 1 - got)) > 0) got += n;
    // "HTTP/1.1 401 ..."
    if (got >= 12) status = (answer[9] - '0') * 100 + (answer[10] - '0') * 10 + (answer[11] - '0');
  }
  ::close(fd);
  return status;
}

std::string requestText(int port, const std::string& method, const std::string& at, const std::string& body,
                        const std::string& key = "") {
  std::string text = method + " " + at + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  if (!key.empty()) text += std::string(Board::keyHeader) + ": " + key + "\r\n";
  if (!body.empty())
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

TEST(BoardOtherAccount, AnotherAccountCanNeitherReadNorChangeTheBoard) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root; CI runs this test as root too";
  const passwd* other = ::getpwnam("nobody");
  if (!other) GTEST_SKIP() << "no account \"nobody\" to act as";
  uid_t otherUid = other->pw_uid;
  gid_t otherGid = other->pw_gid;

  struct RealBundle {
    RealBundle() { Bundle_::overrideBundlePath(bundleDir()); }
    ~RealBundle() { Bundle_::overrideBundlePath(std::nullopt); }
  } realBundle;
  auto board = Board::create();
  board->start("/usr/bin:/bin");
  std::optional<bool> ready;
  board->waitReady(30, [&](bool answered) { ready = answered; });
  runMainLoopUntil([&] { return ready.has_value(); }, 35);
  ASSERT_EQ(ready, std::optional<bool>(true)) << readFile(Bundle_::logDir() / "board.log");
  int port = static_cast<int>(board->port);

  TempDir folder("brell-project");
  std::string registerBody = "{\"path\":\"" + folder.path().string() + "\"}";
  const std::vector<std::vector<std::string>> routes = {
      {"GET", "/", ""},
      {"GET", "/app.js", ""},
      {"GET", "/api/boot", ""},
      {"GET", "/api/projects", ""},
      {"GET", "/api/work", ""},
      {"GET", "/api/settings", ""},
      {"POST", "/api/projects/register", registerBody},
      {"POST", "/api/tasks", "{\"title\":\"t\",\"project\":\"p\",\"seconds\":600}"},
      {"POST", "/api/settings", "{\"theme\":\"dark\"}"},
  };
  std::vector<std::string> requests;
  for (const auto& route : routes) requests.push_back(requestText(port, route[0], route[1], route[2]));
  std::string access = Board::accessFile().string();
  std::string environ = "/proc/" + std::to_string(board->process()->pid()) + "/environ";

  // The other account: one status per request, then whether it could open the key's file and the board's
  // environment (1) or not (0).
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(otherGid) != 0 || ::setuid(otherUid) != 0) ::_exit(2);
    for (const auto& request : requests) {
      int status = statusOf(port, request);
      if (::write(pipe[1], &status, sizeof status) != sizeof status) ::_exit(3);
    }
    for (const char* path : {access.c_str(), environ.c_str()}) {
      int fd = ::open(path, O_RDONLY | O_NONBLOCK);
      int opened = fd >= 0 ? 1 : 0;
      if (::write(pipe[1], &opened, sizeof opened) != sizeof opened) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::vector<int> answers;
  int value;
  while (::read(pipe[0], &value, sizeof value) == sizeof value) answers.push_back(value);
  ::close(pipe[0]);
  int childStatus = 0;
  ::waitpid(child, &childStatus, 0);
  ASSERT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  ASSERT_EQ(answers.size(), routes.size() + 2);
  for (std::size_t i = 0; i < routes.size(); ++i)
    EXPECT_EQ(answers[i], 401) << routes[i][0] << " " << routes[i][1];
  EXPECT_EQ(answers[routes.size()], 0) << "the other account opened " << access;
  EXPECT_EQ(answers[routes.size() + 1], 0) << "the other account read the board's environment";
  // The readiness question answers anyone.
  EXPECT_EQ(statusOf(port, requestText(port, "GET", "/api/version", "")), 200);

  // Nothing was done for it; with the key, the board works.
  auto withKey = [&](const std::string& method, const std::string& at, const std::string& body = "") {
    return statusOf(port, requestText(port, method, at, body, board->key()));
  };
  EXPECT_EQ(withKey("GET", "/"), 200);
  EXPECT_EQ(withKey("POST", "/api/projects/register", registerBody), 201) << "not registered before";
  EXPECT_EQ(withKey("GET", "/api/projects"), 200);
  board->stop();
}

}  // namespace
}  // namespace testing_support
