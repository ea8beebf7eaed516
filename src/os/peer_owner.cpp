#include "os/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace orv::os {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Set once the netlink interface has named a socket: from then on its "no such socket"
// is believed, and a peer that vanished before the check (or a flood of them) costs no
// read of /proc/net/tcp, which takes milliseconds with many connections open.
std::atomic<bool> diagWorks{false};

// The netlink socket stays open for the life of the thread: a query at the descriptor
// limit (the server accepts until it hits it) must not need a new descriptor. Sequence
// numbers keep a late answer to an earlier, timed-out query from being taken for this one.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    timeval tv{1, 0};  // the kernel answers at once; never hang the server on it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }

  // Sends `req`; calls `each` for every answer record. False when the interface failed
  // (not available, an error answer, or no answer).
  bool query(const inet_diag_req_v2& req, bool dump,
             const std::function<void(const inet_diag_msg&)>& each) {
    if (!open()) return false;
    uint32_t seq = ++seq_;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.nlh.nlmsg_seq = seq;
    msg.req = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg))
      return false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // ENOENT means "no such socket" but also "no TCP diagnostics in this kernel":
          // let /proc/net/tcp decide.
          return err->error == 0;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        if (!dump) return true;
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

thread_local DiagSocket diag;

inet_diag_req_v2 tcpRequest(uint8_t family, uint32_t states) {
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

// Lines of /proc/net/tcp or tcp6: "sl local rem st tx:rx tr:when retr uid ...", addresses
// as the kernel's in-memory words in hex, ports in hex.
void readProcTcp(const char* path,
                 const std::function<void(const std::string& local, const std::string& remote,
                                          unsigned state, uid_t uid)>& each) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr;
    uid_t uid = 0;
    if (f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)
      each(local, remote, static_cast<unsigned>(std::stoul(st, nullptr, 16)), uid);
  }
}

// "0100007F:BDED" for 127.0.0.1:48621, as /proc/net/tcp prints an IPv4 endpoint.
std::string procEndpoint(Ipv4Endpoint e) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", htonl(e.address), e.port);
  return text;
}

bool inetReachesLoopback(uint32_t hostAddress) {
  return hostAddress == kLoopback || hostAddress == INADDR_ANY;
}

bool inet6ReachesLoopback(const uint32_t words[4]) {
  // "::" (dual-stack any) or "::ffff:127.0.0.1".
  if (words[0] || words[1]) return false;
  if (words[2] == 0 && words[3] == 0) return true;
  return words[2] == htonl(0xffff) && words[3] == htonl(kLoopback);
}

}  // namespace

std::optional<uid_t> tcpSocketOwner(Ipv4Endpoint local, Ipv4Endpoint remote) {
  inet_diag_req_v2 req = tcpRequest(AF_INET, ~0u);
  req.id.idiag_src[0] = htonl(local.address);
  req.id.idiag_sport = htons(local.port);
  req.id.idiag_dst[0] = htonl(remote.address);
  req.id.idiag_dport = htons(remote.port);
  std::optional<uid_t> owner;
  bool answered = diag.query(req, false, [&](const inet_diag_msg& m) {
    diagWorks = true;
    if (m.id.idiag_src[0] == req.id.idiag_src[0] && m.id.idiag_sport == req.id.idiag_sport &&
        m.id.idiag_dst[0] == req.id.idiag_dst[0] && m.id.idiag_dport == req.id.idiag_dport)
      owner = m.idiag_uid;
  });
  if (answered || diagWorks) return owner;
  std::string l = procEndpoint(local), r = procEndpoint(remote);
  readProcTcp("/proc/net/tcp",
              [&](const std::string& pl, const std::string& pr, unsigned, uid_t uid) {
                if (pl == l && pr == r) owner = uid;
              });
  return owner;
}

std::vector<uid_t> tcpListenerOwners(uint16_t port) {
  std::vector<uid_t> owners;
  constexpr uint32_t kListen = 1u << TCP_LISTEN;
  inet_diag_req_v2 v4 = tcpRequest(AF_INET, kListen);
  bool answered = diag.query(v4, true, [&](const inet_diag_msg& m) {
    if (ntohs(m.id.idiag_sport) == port && inetReachesLoopback(ntohl(m.id.idiag_src[0])))
      owners.push_back(m.idiag_uid);
  });
  inet_diag_req_v2 v6 = tcpRequest(AF_INET6, kListen);
  // A kernel without IPv6 refuses the second query; the IPv4 answer still counts.
  bool answered6 = diag.query(v6, true, [&](const inet_diag_msg& m) {
    if (ntohs(m.id.idiag_sport) == port && inet6ReachesLoopback(m.id.idiag_src))
      owners.push_back(m.idiag_uid);
  });
  if (answered || answered6) return owners;

  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  const std::string any4 = std::string("00000000") + suffix;
  const std::string lo4 = procEndpoint({kLoopback, port});
  readProcTcp("/proc/net/tcp",
              [&](const std::string& pl, const std::string&, unsigned st, uid_t uid) {
                if (st == TCP_LISTEN && (pl == any4 || pl == lo4)) owners.push_back(uid);
              });
  const std::string any6 = std::string(32, '0') + suffix;
  readProcTcp("/proc/net/tcp6",
              [&](const std::string& pl, const std::string&, unsigned st, uid_t uid) {
                if (st == TCP_LISTEN && pl == any6) owners.push_back(uid);
              });
  return owners;
}

}  // namespace orv::os
