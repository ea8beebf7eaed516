// The bare HTTP/1.1 serving loop shared by the benchmark peers: Boost.Beast on one
// io_context thread, one session object per keep-alive connection, every POST to
// /ORVConfig handed to a function that returns the response body. Nothing else:
// this is what a server of ours costs before it does any work of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Handler = std::function<std::string(std::string_view body)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  void read() {
    req_ = {};
    http::async_read(
        socket_, buffer_, req_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return close();
    res_ = {};
    res_.version(11);
    res_.keep_alive(req_.keep_alive());
    if (req_.target() != "/ORVConfig") {
      res_.result(http::status::not_found);
    } else if (req_.method() != http::verb::post) {
      res_.result(http::status::method_not_allowed);
    } else {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "application/json");
      res_.body() = handler_(req_.body());
    }
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class Listener {
 public:
  Listener(asio::io_context& io, Handler handler) : acceptor_(io), handler_(std::move(handler)) {}

  // Binds 127.0.0.1:port and starts accepting; false when the port cannot be bound.
  bool listen(uint16_t port) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    accept();
    return true;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), handler_)->read();
      }
      if (acceptor_.is_open()) accept();
    });
  }

  tcp::acceptor acceptor_;
  Handler handler_;
};

// The JSON-RPC envelope every answer shares; `id` is the request's id already encoded.
inline std::string answer(std::string_view id, std::string_view result) {
  std::string out;
  out.reserve(32 + id.size() + result.size());
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"result\":";
  out += result;
  out += '}';
  return out;
}

}  // namespace orv::bench
