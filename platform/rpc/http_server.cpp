/*
 * Accepts TCP connections on the loopback address and answers the requests on each of them in
 * turn. accept() makes an HttpSession per socket, which then alternates between read() and
 * respond() until an error or a request that does not keep the connection. The pending
 * asynchronous operation owns the session, so releasing the last handler destroys it and reports
 * the disconnect. Server and sessions share the alive_ flag, which tells late handlers whether the
 * HttpServer may still be touched.
 */
#include "platform/rpc/http_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace orv::rpc {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer& server, tcp::socket socket, uint64_t id)
      : server_(server), alive_(server.alive_), socket_(std::move(socket)), id_(id) {}

  ~HttpSession() {
    // The server may be gone already during process tear-down.
    if (*alive_) {
      server_.sessions_.erase(id_);
      if (server_.handlers_.onDisconnect) server_.handlers_.onDisconnect(id_);
    }
  }

  void start() { read(); }

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void read() {
    // A parser serves one message only, so each request gets a new one; buffer_ stays, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(HttpServer::kBodyLimit);
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The rest of the body is still unread and would be taken for the next request, so this
      // connection cannot be kept.
      respond(http::status::payload_too_large, "text/plain", "Request body larger than 64 MiB\n",
              false);
      return;
    }
    if (ec) return close();  // the client went away or sent garbage: drop the connection
    auto& req = parser_->get();
    bool keep = req.keep_alive();
    std::string_view target = req.target();
    // Drops the query, so /a?b=1 is compared as /a; target views the parser's memory, which lasts
    // until the next read().
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != server_.path_) {
      respond(http::status::not_found, "text/plain", "Not found\n", keep);
    } else if (req.method() != http::verb::post) {
      respond(http::status::method_not_allowed, "text/plain", "Use POST\n", keep);
    } else {
      std::optional<std::string> answer = server_.handlers_.onPost(req.body(), id_);
      if (answer)
        respond(http::status::ok, "application/json", std::move(*answer), keep);
      else
        respond(http::status::no_content, "", "", keep);
    }
  }

  void respond(http::status status, std::string_view type, std::string body, bool keep) {
    // async_write keeps only a reference to the message, so the handler holds res until the write
    // is done.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    if (!type.empty()) res->set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "POST");
    res->keep_alive(keep);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec || !keep) return self->close();
                        self->read();
                      });
  }

  HttpServer& server_;
  std::shared_ptr<bool> alive_;
  tcp::socket socket_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

HttpServer::HttpServer(asio::io_context& io, std::string path, HttpHandlers handlers)
    : io_(io), acceptor_(io), path_(std::move(path)), handlers_(std::move(handlers)) {}

// The flag falls before stop(), so sessions that end later leave the dying server and its handlers
// alone.
HttpServer::~HttpServer() {
  *alive_ = false;
  stop();
}

bool HttpServer::listen(uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = port;
  accept();
  return true;
}

void HttpServer::accept() {
  acceptor_.async_accept([this, alive = alive_](beast::error_code ec, tcp::socket socket) {
    // alive is tested first because the server, and with it acceptor_, may be gone by now.
    if (!*alive || !acceptor_.is_open()) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      uint64_t id = nextId_++;
      auto session = std::make_shared<HttpSession>(*this, std::move(socket), id);
      sessions_.emplace(id, session);
      // onConnect comes before start(), hence before the first onPost with this id.
      if (handlers_.onConnect) handlers_.onConnect(id);
      session->start();
    }
    accept();
  });
}

void HttpServer::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  // Works on a copy, since a session that ends meanwhile erases its own entry from sessions_.
  auto sessions = sessions_;
  for (auto& [id, weak] : sessions)
    if (auto s = weak.lock()) s->close();
}

}  // namespace orv::rpc
