// HTTP/1.1 server on one io_context: a session object per TCP connection, persistent
// connections, every event and every request handled on the io_context's thread.
// Every resource a client can make it hold is bounded (HttpLimits).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "rpc/json_rpc.h"

namespace orv::rpc {

class HttpSession;

struct HttpHandlers {
  // Receives the JSON answer to a POST, or nothing for 204. Called once, before onPost
  // returns or later; an answer for a connection that has closed meanwhile is dropped.
  using Answer = std::function<void(std::optional<std::string> answer)>;
  // The body of a POST to `path`; its answer should stay within `turn.answerLimit` bytes,
  // and work it does in several steps takes turns with the other connections through
  // `turn.yield`.
  std::function<void(std::string_view body, uint64_t connection, Turn turn, Answer answer)> onPost;
  std::function<void(uint64_t connection)> onConnect;
  std::function<void(uint64_t connection)> onDisconnect;
  // Decides on each accepted connection before anything is read from it; a refused one is
  // closed at once and never reaches onConnect. Unset: every connection is served.
  std::function<bool(const boost::asio::ip::tcp::endpoint& local,
                     const boost::asio::ip::tcp::endpoint& remote)>
      admit;
};

struct HttpLimits {
  // From the first byte of a request until its last one.
  std::chrono::milliseconds requestTimeout{60'000};
  // How long an answer may wait without the client reading any of it.
  std::chrono::milliseconds writeTimeout{60'000};
  // Open connections; further ones are closed at once.
  size_t maxConnections = 2000;
  // Answer bytes waiting to be sent, all connections together. Below it a request's answer
  // may take answerLimit bytes; past it (one client that does not read its answers can
  // spend it) a request's answer may take answerShare bytes, out of answerReserve for all
  // such answers together, so that the other clients go on being served. Only when the
  // reserve is spent too does a connection wait before its next request is run.
  size_t answerBudget = 64u << 20;
  size_t answerLimit = 64u << 20;
  size_t answerShare = 1u << 20;
  size_t answerReserve = 8u << 20;
  // Request body bytes being received, all connections together (a body counts with its
  // Content-Length from its header on, a chunked one with bodyLimit).
  size_t bodyBudget = 128u << 20;
  size_t bodyLimit = 64u << 20;     // one request body: 413 beyond
  uint32_t headerLimit = 16 << 10;  // request line and header fields: 431 beyond
  // Pause of the accept loop when the process or the system is out of descriptors.
  std::chrono::milliseconds acceptPause{100};
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, std::string path, HttpHandlers handlers,
             HttpLimits limits = {});
  ~HttpServer();

  // Binds 127.0.0.1:port (0: any free port) and starts accepting; false when the port
  // cannot be bound.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Stops accepting and closes every open connection (their disconnects still fire).
  void stop();

  const HttpLimits& limits() const { return limits_; }
  size_t connectionCount() const { return sessions_.size(); }

 private:
  friend class HttpSession;
  void accept();
  bool answersOverBudget() const { return answerBytes_ >= limits_.answerBudget; }
  // Whether a request may run now: its answer has room, within the budget or the reserve.
  bool answerRoom() const {
    return !answersOverBudget() || reserveBytes_ + limits_.answerShare <= limits_.answerReserve;
  }
  void answerQueued(size_t bytes, bool reserve) {
    answerBytes_ += bytes;
    if (reserve) reserveBytes_ += bytes;
  }
  void answerDone(size_t bytes, bool reserve);
  bool reserveBody(size_t bytes);
  void releaseBody(size_t bytes);
  void resumeWaiting();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptPause_;
  std::string path_;
  HttpHandlers handlers_;
  HttpLimits limits_;
  uint16_t port_ = 0;
  uint64_t nextId_ = 1;
  size_t answerBytes_ = 0;
  size_t reserveBytes_ = 0;  // the part of answerBytes_ taken from the reserve
  size_t bodyBytes_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<HttpSession>> sessions_;
  // Sessions that wait for the answer or body budget, in arrival order.
  std::deque<std::shared_ptr<HttpSession>> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::rpc
