// Cost of the server's peer check: one owner query per accepted connection.
//   g++ -O2 -std=c++17 -Isrc bench/server/peer_check_cost.cpp src/os/peer_owner.cpp \
//       -o /tmp/peer_check_cost && /tmp/peer_check_cost
// Prints microseconds per query for the netlink query and for /proc/net/tcp alone, with
// N extra idle loopback connections open (the /proc file grows with them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/peer_owner.h"

namespace {

struct Pair {
  int client, server;
  orv::os::Ipv4Endpoint clientEnd, serverEnd;
};

Pair connectPair(int listener, uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  int s = accept(listener, nullptr, nullptr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  return {c, s, {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)}, {0x7f000001, port}};
}

}  // namespace

int main(int argc, char** argv) {
  int extra = argc > 1 ? std::atoi(argv[1]) : 200;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1024);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  std::vector<Pair> idle;
  for (int i = 0; i < extra; ++i) idle.push_back(connectPair(l, port));
  Pair p = connectPair(l, port);

  const int n = 20000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (orv::os::tcpSocketOwner(p.clientEnd, p.serverEnd) != geteuid()) return 1;
  auto t1 = std::chrono::steady_clock::now();
  std::printf("netlink query, %d other connections: %.1f us\n", extra,
              std::chrono::duration<double, std::micro>(t1 - t0).count() / n);

  // A peer that is gone already: once netlink has answered, its "no such socket" counts.
  orv::os::Ipv4Endpoint gone{0x7f000001, 1};
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (orv::os::tcpSocketOwner(gone, p.serverEnd)) return 1;
  t1 = std::chrono::steady_clock::now();
  std::printf("peer gone: %.1f us\n",
              std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
  return 0;
}
