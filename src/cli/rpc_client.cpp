/*
 * Carries each call as an HTTP POST on one loopback socket and blocks until the reply is parsed.
 * call builds the JSON-RPC envelope and passes it to send, which knows only HTTP and returns
 * whatever status came back; call then turns a bad status or an error object into RpcError. Socket
 * and HTTP failures leave as Boost's system_error instead, so a caller can tell a lost connection
 * from a refusal.
 */
#include "cli/rpc_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "os/port_block.h"
#include "os/runtime_dir.h"

namespace orv::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

std::string portBlockPath() {
  return os::runtimeDir() + "/" + os::kPortBlockName;
}

std::optional<uint16_t> publishedPort() {
  return os::readPort(portBlockPath());
}

struct RpcClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  // Kept between requests: a read may take in bytes past the current response, and the next read
  // has to start with them.
  beast::flat_buffer buffer;
};

RpcClient::RpcClient(uint16_t port) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  impl_->socket.set_option(tcp::no_delay(true));
}

RpcClient::~RpcClient() {
  close();
}

uint16_t RpcClient::localPort() const {
  // With the error_code overload a closed socket gives port 0 instead of an exception.
  beast::error_code ec;
  return impl_->socket.local_endpoint(ec).port();
}

void RpcClient::close() {
  // Lets the destructor run after an explicit close.
  if (!impl_ || !impl_->socket.is_open()) return;
  beast::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

HttpReply RpcClient::send(const std::string& verb, const std::string& target,
                          const std::string& body) {
  http::request<http::string_body> req(http::string_to_verb(verb), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.set(http::field::content_type, "application/json");
  req.keep_alive(true);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  http::write(impl_->socket, req);
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default size limit, which a large result could exceed.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  http::read(impl_->socket, impl_->buffer, parser);
  auto& res = parser.get();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::move(res.body())};
}

json::value RpcClient::call(const std::string& method, const json::object& params) {
  json::object request{{"jsonrpc", "2.0"}, {"id", nextId_++}, {"method", method}};
  request["params"] = params;
  HttpReply reply = send("POST", "/ORVConfig", json::serialize(request));
  // Code 0 marks an HTTP failure; the body need not be JSON, so it is quoted unparsed.
  if (reply.status != 200)
    throw RpcError(0, "HTTP " + std::to_string(reply.status) + ": " + reply.body);
  json::value answer = json::parse(reply.body);
  const json::object& obj = answer.as_object();
  if (auto* err = obj.if_contains("error")) {
    const json::object& e = err->as_object();
    throw RpcError(static_cast<int>(e.at("code").to_number<int64_t>()),
                   std::string(e.at("message").as_string()));
  }
  return obj.at("result");
}

}  // namespace orv::client
