// The JSON-RPC endpoint with every function of the server on an in-memory SQLite
// configuration database: request bodies as a client could send them.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string_view>

#include "server/server.h"
#include "server/sql/upgrade.h"

namespace {

struct InProcessServer {
  boost::asio::io_context io;
  orv::server::Server server{io, /*orvChild=*/true};
  const orv::rpc::JsonRpcEndpoint& endpoint = server.serveInProcess(open());

  static std::unique_ptr<orv::storage::Database> open() {
    auto db = orv::storage::openSQLite(":memory:");
    orv::server::schema::upgradeConfigSchema(*db);
    return db;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Rows carry over from input to input, up to a fresh database every 1,000 inputs, so
  // that the tables stay small enough to keep the fuzzer fast.
  static InProcessServer* s = nullptr;
  static unsigned inputs = 0;
  if (inputs++ % 1000 == 0) {
    delete s;
    s = new InProcessServer;
  }
  const orv::rpc::Caller caller{1};
  s->endpoint.handle(std::string_view(reinterpret_cast<const char*>(data), size), caller);
  // A configuration transaction left open would lock every later input out.
  s->endpoint.handle(R"({"jsonrpc":"2.0","method":"Config.RollbackTransaction"})", caller);
  return 0;
}
