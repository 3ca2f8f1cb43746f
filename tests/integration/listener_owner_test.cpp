// Who takes connections to 127.0.0.1 on a port, judged against a process tree: real sockets, held by a real
// child (the "board") that inherits them, beside sockets that this test process keeps (another program).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/process_guard.h"

namespace {

using platform::ListenerOwner;

enum class Bind { Loopback, Any4, Any6DualStack, Any6Only };

// A listening socket, or -1 (errno set) when the address cannot be bound.
int listenOn(Bind where, int port) {
  bool v6 = where == Bind::Any6DualStack || where == Bind::Any6Only;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    int only = where == Bind::Any6Only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(where == Bind::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A child that holds `fds` (as its descriptors 3, 4, ...) until it is ended, at the latest with the guard.
testing_support::ProcessGuard holder(const std::vector<int>& fds) {
  platform::SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"60"};
  for (std::size_t i = 0; i < fds.size(); ++i) options.inheritedDescriptors.push_back({fds[i], 3 + int(i)});
  std::error_code error;
  return testing_support::ProcessGuard(platform::Process::spawn(options, error));
}

bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct Row {
  const char* name;
  Bind board;                // the child's socket (the first one fixes the port)
  std::vector<Bind> others;  // sockets on the same port that this test keeps
  ListenerOwner expected;
  bool needsIpv6;
};

TEST(ListenerOwner, TheSocketThatTakesLoopbackConnectionsDecides) {
  const std::vector<Row> rows = {
      {"the board alone on 127.0.0.1", Bind::Loopback, {}, ListenerOwner::Process, false},
      // The kernel prefers the exact 127.0.0.1 listener; an IPv6-only wildcard beside it never gets them.
      {"an IPv6-only [::] beside the board's 127.0.0.1",
       Bind::Loopback,
       {Bind::Any6Only},
       ListenerOwner::Process,
       true},
      {"the board on 0.0.0.0, an IPv6-only [::] beside",
       Bind::Any4,
       {Bind::Any6Only},
       ListenerOwner::Process,
       true},
      {"the board on a dual-stack [::]", Bind::Any6DualStack, {}, ListenerOwner::Process, true},
      // An IPv6-only listener takes no connection to 127.0.0.1: nothing the board holds answers there.
      {"the board only on an IPv6-only [::]", Bind::Any6Only, {}, ListenerOwner::Other, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsIpv6 && !ipv6Available()) {
      std::printf("[ row skipped ] %s: no IPv6 here\n", row.name);
      continue;
    }
    int board = listenOn(row.board, 0);
    ASSERT_GE(board, 0) << std::strerror(errno);
    int port = portOf(board);
    std::vector<int> others;
    for (Bind other : row.others) {
      int fd = listenOn(other, port);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      others.push_back(fd);
    }
    auto child = holder({board});
    ASSERT_TRUE(child);
    ::close(board);
    EXPECT_EQ(platform::loopbackListenerOwner(child->pid(), port), row.expected);
    child.end();
    for (int fd : others) ::close(fd);
  }
}

TEST(ListenerOwner, AnotherProgramsListenerOrNoneAtAllIsNotTheBoards) {
  // The board's tree holds a socket, but another program's 127.0.0.1 listener is the one that answers.
  int mine = listenOn(Bind::Loopback, 0);
  ASSERT_GE(mine, 0);
  int theirs = listenOn(Bind::Loopback, 0);
  ASSERT_GE(theirs, 0);
  auto child = holder({mine});
  ASSERT_TRUE(child);
  ::close(mine);
  EXPECT_EQ(platform::loopbackListenerOwner(child->pid(), portOf(theirs)), ListenerOwner::Other);

  // Nothing listens on the port (it closed after answering, or listens in another network namespace).
  int port = portOf(theirs);
  ::close(theirs);
  EXPECT_EQ(platform::loopbackListenerOwner(child->pid(), port), ListenerOwner::Other);
  child.end();
}

}  // namespace
