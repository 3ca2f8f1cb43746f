// Listening sockets and their holders, read from /proc: /proc/net/tcp and /proc/net/tcp6 give each socket's
// address, state and inode; /proc/PID/fd links read "socket:[INODE]" for the sockets a process holds. Another
// account's descriptors cannot be read, which is all this needs: only the board's own process tree counts.

#include <arpa/inet.h>
#include <dirent.h>
#include <glib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace platform {
namespace {

constexpr const char* kListenState = "0A";

std::optional<std::uint32_t> hexWord(const std::string& text) {
  if (text.size() != 8) return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The kernel prints each 32-bit word of an address as the machine stores it; the same bytes read into a
// word here compare equal on any byte order.
std::uint32_t wordOf(const void* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

enum class Reach {
  None,      // takes no connections to 127.0.0.1
  Exact,     // bound to 127.0.0.1 itself (or to it as an IPv4-mapped IPv6 address)
  Wildcard,  // bound to the any-address: 0.0.0.0, or [::] unless it takes IPv6 only
};

// How the address of a table line ("0100007F", or 32 hex digits for IPv6) takes connections to 127.0.0.1.
Reach reachOf(const std::string& address) {
  in_addr loopback{};
  ::inet_pton(AF_INET, "127.0.0.1", &loopback);
  if (address.size() == 8) {
    auto word = hexWord(address);
    if (!word) return Reach::None;
    if (*word == wordOf(&loopback)) return Reach::Exact;
    return *word == 0 ? Reach::Wildcard : Reach::None;
  }
  if (address.size() != 32) return Reach::None;
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    auto word = hexWord(address.substr(i * 8, 8));
    if (!word) return Reach::None;
    words[i] = *word;
  }
  in6_addr mapped{};
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
  bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
  bool isMapped = true;
  for (int i = 0; i < 4; ++i) isMapped = isMapped && words[i] == wordOf(mapped.s6_addr + i * 4);
  if (isMapped) return Reach::Exact;
  return any ? Reach::Wildcard : Reach::None;
}

struct Listener {
  std::string inode;
  Reach reach = Reach::None;
  bool ipv6 = false;
};

// The listening sockets on `port` that may take connections to 127.0.0.1; nothing when neither table can be
// read.
std::optional<std::vector<Listener>> listenersOn(int port) {
  std::vector<Listener> found;
  bool readAny = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    readAny = true;
    bool ipv6 = std::strcmp(table, "/proc/net/tcp6") == 0;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      if (state != kListenState) continue;
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      char* end = nullptr;
      long localPort = std::strtol(local.c_str() + colon + 1, &end, 16);
      if (*end != '\0' || localPort != port) continue;
      Reach reach = reachOf(local.substr(0, colon));
      if (reach != Reach::None) found.push_back({inode, reach, ipv6});
    }
  }
  if (!readAny) return std::nullopt;
  return found;
}

// The inodes of the IPv6 sockets listening on `port` that take IPv6 connections only (IPV6_V6ONLY), from the
// kernel's socket diagnostics; nothing when they cannot be asked.
std::optional<std::set<std::string>> ipv6OnlyListeners(int port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET6;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::set<std::string> only;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer);
         NLMSG_OK(message, static_cast<unsigned>(length)); message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return only;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      auto* socketInfo = static_cast<inet_diag_msg*>(NLMSG_DATA(message));
      if (ntohs(socketInfo->id.idiag_sport) != port) continue;
      auto attributesLength = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socketInfo));
      for (auto* attribute = reinterpret_cast<rtattr*>(socketInfo + 1); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && *static_cast<std::uint8_t*>(RTA_DATA(attribute)))
          only.insert(std::to_string(socketInfo->idiag_inode));
      }
    }
  }
  ::close(fd);
  return std::nullopt;
}

std::optional<pid_t> parentOf(pid_t pid) {
  // The process may end at any moment, also between the open and the read: then it has no parent to report.
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string stat(contents, length);
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so read from the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto parent = parentOf(static_cast<pid_t>(pid))) children.emplace(*parent, static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The socket inodes that `pid` holds open.
void socketsOf(pid_t pid, std::set<std::string>& into) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string link(target, static_cast<std::size_t>(length));
    if (link.rfind("socket:[", 0) == 0 && link.back() == ']') into.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(fds);
}

}  // namespace

ListenerOwner loopbackListenerOwner(pid_t pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return ListenerOwner::Other;
  auto listeners = listenersOn(port);
  if (!listeners) return ListenerOwner::Unknown;
  // The kernel gives a connection to 127.0.0.1 to a socket bound to that address before any bound to the
  // any-address, so with such a socket only those count. Otherwise the wildcards do; an IPv6 one only when
  // it takes IPv4 too, which the table does not tell: when the diagnostics cannot say, it counts.
  std::vector<std::string> takers;
  for (const auto& listener : *listeners) {
    if (listener.reach == Reach::Exact) takers.push_back(listener.inode);
  }
  if (takers.empty()) {
    std::optional<std::set<std::string>> only;
    bool asked = false;
    for (const auto& listener : *listeners) {
      if (listener.ipv6) {
        if (!asked) only = ipv6OnlyListeners(port);
        asked = true;
        if (only && only->count(listener.inode)) continue;
      }
      takers.push_back(listener.inode);
    }
  }
  // Nothing that listens (in another network namespace, or closed since it answered) is not the board.
  if (takers.empty()) return ListenerOwner::Other;
  std::set<std::string> held;
  for (pid_t member : processTree(pid)) socketsOf(member, held);
  for (const auto& inode : takers) {
    if (!held.count(inode)) return ListenerOwner::Other;
  }
  return ListenerOwner::Process;
}

}  // namespace platform
