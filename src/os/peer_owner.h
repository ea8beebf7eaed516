// Which OS user owns a TCP socket on this machine. The kernel is asked through the
// socket-diagnostics netlink interface; where that does not answer, /proc/net/tcp is
// read instead. Used by the server (who is calling?) and by orv5_cli (who is listening?).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orv::os {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// The owner of the TCP socket whose own end is `local` and whose other end is `remote`
// (for a connected peer: local = the peer's address, remote = ours). Nothing when no such
// socket exists or neither source answers.
std::optional<uid_t> tcpSocketOwner(Ipv4Endpoint local, Ipv4Endpoint remote);

// The owners of every socket listening on `port` that a connection to 127.0.0.1:port can
// reach (bound to 127.0.0.1 or to any address, IPv4 or dual-stack IPv6). Empty: none.
std::vector<uid_t> tcpListenerOwners(uint16_t port);

}  // namespace orv::os
