// HTTP/1.1 server on one io_context: a session object per TCP connection, persistent
// connections, every event and every request handled on the io_context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace orv::rpc {

class HttpSession;

struct HttpHandlers {
  // The body of a POST to `path`; returns the JSON answer, or nothing for 204.
  std::function<std::optional<std::string>(std::string_view body, uint64_t connection)> onPost;
  std::function<void(uint64_t connection)> onConnect;
  std::function<void(uint64_t connection)> onDisconnect;
};

class HttpServer {
 public:
  static constexpr size_t kBodyLimit = 64u << 20;

  HttpServer(boost::asio::io_context& io, std::string path, HttpHandlers handlers);
  ~HttpServer();

  // Binds 127.0.0.1:port and starts accepting; false when the port cannot be bound.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Stops accepting and closes every open connection (their disconnects still fire).
  void stop();

 private:
  friend class HttpSession;
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string path_;
  HttpHandlers handlers_;
  uint16_t port_ = 0;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<HttpSession>> sessions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::rpc
