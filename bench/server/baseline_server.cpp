// orv5_bench_baseline: the least a JSON-RPC server on our stack can do. It parses each
// POST body to /ORVConfig with Boost.JSON and answers the request's id with a null
// result. The configuration server's null call is measured against it.
//
//   orv5_bench_baseline PORT
//
// Serves until SIGINT/SIGTERM. Prints "listening" on standard output once it accepts.
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "mini_http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orv5_bench_baseline PORT\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  boost::asio::io_context io(1);
  orv::bench::Listener listener(io, [](std::string_view body) {
    boost::json::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    std::string id = "null";
    if (!ec && doc.is_object())
      if (auto* v = doc.get_object().if_contains("id")) id = boost::json::serialize(*v);
    return orv::bench::answer(id, "null");
  });
  if (!listener.listen(port)) {
    std::fprintf(stderr, "orv5_bench_baseline: cannot bind 127.0.0.1:%u\n", port);
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
