// The server's port range: probing past taken ports and failing when all are taken.
// These tests need the whole range to themselves, since any other server started beside
// them takes a port of it; CTest runs them alone (RUN_SERIAL). They are quick.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "common/text_codecs.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ServerProcess;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds ports of the server's range the way another program would.
struct PortSquatter {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  // False when the port is in use already (by another program, or a connection's end).
  bool take(uint16_t port) {
    auto a = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    a->open(ep.protocol(), ec);
    // As the server does: connections of earlier tests in TIME_WAIT must not count.
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    held.push_back(std::move(a));
    return true;
  }
};

// Whether another program already holds one of these ports; the port tests can only
// speak for a range they control.
bool portsHeldElsewhere(uint16_t first, uint16_t last) {
  asio::io_context io;
  for (uint32_t p = first; p <= last; ++p) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(p));
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (ec) return true;
  }
  return false;
}

ServerProcess::Options options(std::vector<std::string> args, std::string runtimeDir = {}) {
  return {std::move(args), {}, std::move(runtimeDir), true};
}

TEST(ServerProcess, SkipsTakenPortsAndPublishesTheFirstFreeOne) {
  // 48749 and 48750 count as taken whoever holds them; 48751 must be free.
  if (portsHeldElsewhere(48751, 48751)) GTEST_SKIP() << "something else holds port 48751";
  PortSquatter squatter;
  squatter.take(48749);
  squatter.take(48750);
  ServerProcess server(options({"-orvchild"}));
  EXPECT_EQ(server.port(), 48751);
  std::string block = orv::test::readPortBlock(server.runtimeDir());
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block, orv::common::codec::encodeUtf16le("48751") + std::string(246, '\0'));
  struct stat st {};
  ASSERT_EQ(stat((server.runtimeDir() + "/ORV_LOCAL_CONFIG_SERVER5_MAP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Any local user can hold the whole range: the server then serves on a port the system
// picks, and the port block leads clients to it.
TEST(ServerProcess, AllPortsTakenFallsBackToAnyFreePort) {
  PortSquatter squatter;
  for (uint16_t p = 48749; p <= 48848; ++p) squatter.take(p);
  ServerProcess server(options({"-orvchild"}));
  EXPECT_TRUE(server.port() < 48749 || server.port() > 48848) << server.port();
  EXPECT_EQ(orv::test::readPortBlock(server.runtimeDir()),
            orv::common::codec::encodeUtf16le(std::to_string(server.port())) +
                std::string(256 - 2 * std::to_string(server.port()).size(), '\0'));
  auto client = server.connect();
  EXPECT_TRUE(orv::test::answers(*client));
  const std::string taken =
      "orv5_srvr: every port from 48749 to 48848 is taken; listening on "
      "127.0.0.1:" +
      std::to_string(server.port()) + " instead\n";
  EXPECT_NE(server.stderrText().find(taken), std::string::npos) << server.stderrText();
}

}  // namespace
