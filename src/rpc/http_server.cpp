#include "rpc/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

namespace orv::rpc {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What one read of a connection takes in at most: a whole ordinary request.
constexpr size_t kReadSize = 64 << 10;

// 127.0.0.1, localhost or [::1], optionally with a port: the names a page of another
// origin cannot make a browser send (DNS rebinding gives its own name).
bool localHost(std::string_view host) {
  std::string_view name = host, rest;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    rest = host.substr(end + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.size() > 6 || rest.front() != ':') return false;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || beast::iequals(name, "localhost") || name == "[::1]";
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == beast::errc::too_many_files_open_in_system;
}

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer& server, tcp::socket socket, uint64_t id)
      : server_(server),
        alive_(server.alive_),
        socket_(std::move(socket)),
        timer_(server.acceptor_.get_executor()),
        id_(id) {}

  ~HttpSession() {
    // The server may be gone already during process tear-down.
    if (*alive_) {
      if (bodyReserved_) server_.releaseBody(bodyReserved_);
      if (answerHeld_) server_.answerDone(answerHeld_, fromReserve_);
      if (building_) server_.answerDone(building_, false);
      server_.sessions_.erase(id_);
      if (server_.handlers_.onDisconnect) server_.handlers_.onDisconnect(id_);
    }
  }

  void start() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);  // for the direct read in onReadable
    readRequest();
  }

  void close() {
    // Dropped at the end of this function: it may hold the last reference to this session.
    auto keep = std::move(answerPendingSelf_);
    awaitingAnswer_ = false;
    disarm();
    timer_.cancel();
    if (parked_) {
      // A session that times out while it waits for the body budget must not wait on as a
      // client with a dead socket.
      parked_ = false;
      auto self = shared_from_this();
      auto& w = server_.waiting_;
      w.erase(std::remove(w.begin(), w.end(), self), w.end());
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Called by the server when the budget this session waits for may have room again.
  void resume() {
    parked_ = false;
    if (!socket_.is_open()) return;
    if (waitingToRun_)
      run();
    else if (waitingForBody_)
      haveHeader();
    else
      onReadable({});
  }

 private:
  const HttpLimits& limits() const { return server_.limits_; }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(limits().headerLimit);
    parser_->body_limit(limits().bodyLimit);
    // Bytes that came while an answer was awaited are in the socket already: no edge will
    // announce them again.
    if (buffer_.size() > 0 || pipelined_) {
      pipelined_ = false;
      return onReadable({});
    }
    // An idle connection is never closed: the request clock starts with its first byte.
    // A connection that has had a request holds its read buffer already and reads into it
    // as the bytes come (a wait for readability would change the socket's epoll
    // registration with every request); a new one holds no buffer until it sends.
    if (buffer_.capacity() >= kReadSize) {
      socket_.async_read_some(buffer_.prepare(kReadSize),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                if (!ec) self->buffer_.commit(n);
                                self->onReadable(ec);
                              });
      return;
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->onReadable(ec); });
  }

  void onReadable(beast::error_code ec) {
    if (ec) return close();
    if (!server_.answerRoom()) return park(false);
    arm(limits().requestTimeout);
    // A request mostly arrives in one piece: read and parse what is there at once, without
    // further trips through the io_context; the asynchronous reads take over otherwise.
    if (buffer_.size() == 0) {
      size_t n = socket_.read_some(buffer_.prepare(kReadSize), ec);
      if (ec && ec != asio::error::would_block) return close();
      if (!ec) buffer_.commit(n);
      ec = {};
    }
    parser_->eager(true);
    while (buffer_.size() > 0 && !parser_->is_done()) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return fail(ec);
      if (used == 0) break;
    }
    if (parser_->is_header_done()) return onHeader({});
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    auto& req = parser_->get();
    if (req.find(http::field::origin) != req.end())
      return refuse(http::status::forbidden, "Requests from web pages are not served.\n");
    for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it)
      if (!localHost(it->value()))
        return refuse(http::status::forbidden, "Only 127.0.0.1 and localhost are served.\n");
    // A transfer coding other than chunked last leaves the body's end unknown: serving it by
    // its Content-Length would read the request otherwise than a proxy in front of us may.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked())
      return refuse(http::status::bad_request, "Malformed HTTP request.\n");
    if (auto length = parser_->content_length(); length && *length > limits().bodyLimit)
      return refuse(http::status::payload_too_large, tooLarge());
    haveHeader();
  }

  void haveHeader() {
    waitingForBody_ = false;
    size_t need = parser_->chunked() ? limits().bodyLimit
                                     : static_cast<size_t>(parser_->content_length().value_or(0));
    if (need > 0 && !server_.reserveBody(need)) return park(true);
    bodyReserved_ = need;
    auto expect = parser_->get()[http::field::expect];
    if (need > 0 && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onBody({});
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    disarm();
    if (ec) return fail(ec);
    run();
  }

  void run() {
    waitingToRun_ = false;
    // Others' unread answers may have spent the room since this request began: it waits
    // with its body (bounded by the body budget) rather than grow the answers further.
    if (!server_.answerRoom()) {
      waitingToRun_ = true;
      return park(false);
    }
    fromReserve_ = server_.answersOverBudget();
    const size_t answerLimit = fromReserve_ ? limits().answerShare : limits().answerLimit;
    auto& req = parser_->get();
    // Served answers always keep the connection: pooling clients close idle connections
    // after a few seconds unless told otherwise, which would end their client session and
    // roll back an open configuration transaction. A client that wants to close does so.
    const bool keep = true;
    std::string_view target = req.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != server_.path_) {
      respond(http::status::not_found, "text/plain", "Not found\n", keep);
    } else if (req.method() != http::verb::post) {
      respond(http::status::method_not_allowed, "text/plain", "Use POST\n", keep);
    } else {
      awaitingAnswer_ = true;
      Turn turn{answerLimit,
                [weak = weak_from_this()](size_t have) {  // small: no allocation
                  auto self = weak.lock();
                  // Gone: its answer is dropped; the calls left need little room.
                  return self && *self->alive_ ? self->room(have) : HttpLimits{}.answerShare;
                },
                [executor = socket_.get_executor()](std::function<void()> next) {
                  asio::post(executor, std::move(next));
                }};
      server_.handlers_.onPost(req.body(), id_, std::move(turn),
                               [weak = weak_from_this()](std::optional<std::string> answer) {
                                 if (auto self = weak.lock()) self->answer(std::move(answer));
                               });
      if (awaitingAnswer_) {
        // The answer comes later: nothing else holds this session until then, and a client
        // that closes meanwhile must be noticed so that it stops counting as one.
        answerPendingSelf_ = shared_from_this();
        watchClose();
      }
    }
    // The body is answered: its budget and memory go back before the answer is sent.
    parser_.reset();
    server_.releaseBody(bodyReserved_);
    bodyReserved_ = 0;
  }

  // The bytes the answer being built may reach now, holding `have` already (which counts
  // against the budget from here on). Decided as each result is encoded, not when the
  // request came in: a call that answers later meets the budget as it is by then.
  size_t room(size_t have) {
    server_.answerBytes_ = server_.answerBytes_ - building_ + have;
    building_ = have;
    fromReserve_ = server_.answerBytes_ - building_ >= limits().answerBudget;
    return fromReserve_ ? limits().answerShare : limits().answerLimit;
  }

  void answer(std::optional<std::string> answer) {
    if (!awaitingAnswer_) return;  // closed meanwhile
    awaitingAnswer_ = false;
    auto keep = std::move(answerPendingSelf_);
    if (keep) {
      ++watchSerial_;
      beast::error_code ec;
      socket_.cancel(ec);  // the close watch
    }
    if (answer)
      respond(http::status::ok, "application/json", std::move(*answer), true);
    else
      respond(http::status::no_content, "", "", true);
  }

  // While an answer is awaited nothing reads the socket; the peer's end of stream (or
  // error) closes the session, while request bytes stay for after the answer.
  void watchClose() {
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return close();
    if (n > 0) {
      pipelined_ = true;
      return;
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), serial = watchSerial_](beast::error_code ec) {
                         if (serial != self->watchSerial_ || !self->awaitingAnswer_) return;
                         if (ec) return self->close();
                         self->watchClose();
                       });
  }

  void fail(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large,
                    "Request line or header fields too long.\n");
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, tooLarge());
    bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message &&
                     ec != http::error::short_read;
    if (malformed) return refuse(http::status::bad_request, "Malformed HTTP request.\n");
    close();  // the client went away, or its time ran out
  }

  std::string tooLarge() const {
    return "Request body larger than " + std::to_string(limits().bodyLimit >> 20) + " MiB.\n";
  }

  // An answer after which the rest of the request cannot be read: sent, then closed.
  void refuse(http::status status, std::string body) {
    server_.releaseBody(bodyReserved_);
    bodyReserved_ = 0;
    respond(status, "text/plain", std::move(body), false);
  }

  void respond(http::status status, std::string_view type, std::string body, bool keep) {
    res_.emplace(status, 11);
    if (!type.empty()) res_->set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) res_->set(http::field::allow, "POST");
    res_->keep_alive(keep);
    if (keep) {
      res_->set(http::field::connection, "keep-alive");
      res_->set(http::field::keep_alive, "timeout=3600");
    }
    res_->body() = std::move(body);
    res_->prepare_payload();
    server_.answerBytes_ -= building_;  // counted as the answer below
    building_ = 0;
    // What the answer holds, not what it says: a string that once held more keeps it.
    answerHeld_ = res_->body().capacity();
    server_.answerQueued(answerHeld_, fromReserve_);
    serializer_.emplace(*res_);
    writeSome();
  }

  // Piece by piece, so that every bit of progress restarts the client's clock.
  void writeSome() {
    arm(limits().writeTimeout);
    http::async_write_some(
        socket_, *serializer_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    if (!ec && !serializer_->is_done()) return writeSome();
    disarm();
    bool keep = res_->keep_alive();
    serializer_.reset();
    res_.reset();
    size_t sent = answerHeld_;
    answerHeld_ = 0;
    server_.answerDone(sent, fromReserve_);
    fromReserve_ = false;
    if (ec) return close();
    if (!keep) return lingerClose();
    readRequest();
  }

  // After an answer that ends the connection, part of the request may still be unread:
  // closing at once would reset the connection and could destroy the answer in transit.
  void lingerClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    arm(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > (1u << 20)) return self->close();
                              self->drain();
                            });
  }

  void park(bool forBody) {
    waitingForBody_ = forBody;
    parked_ = true;
    server_.waiting_.push_back(shared_from_this());
  }

  // The clock of the current request or answer. The timer is not reset per request (two
  // timerfd updates and a cancelled wait each time): a pending wait that ends no later
  // than the new deadline is kept, and on firing it waits on for what is left.
  void arm(Clock::duration d) {
    armed_ = true;
    deadline_ = Clock::now() + d;
    if (timerPending_ && timerExpiry_ <= deadline_) return;
    waitTimer();
  }

  void disarm() { armed_ = false; }

  void waitTimer() {
    timerPending_ = true;
    timerExpiry_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // replaced, or the session closed
      self->timerPending_ = false;
      if (!self->armed_ || !self->socket_.is_open()) return;
      if (Clock::now() >= self->deadline_) return self->close();
      self->waitTimer();
    });
  }

  HttpServer& server_;
  std::shared_ptr<bool> alive_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  Clock::time_point deadline_;
  Clock::time_point timerExpiry_;
  bool armed_ = false;
  bool timerPending_ = false;
  bool waitingForBody_ = false;
  bool waitingToRun_ = false;  // its body is in, its answer waits for room
  bool fromReserve_ = false;   // its answer counts against the reserve
  bool parked_ = false;        // in server_.waiting_
  bool awaitingAnswer_ = false;
  bool pipelined_ = false;  // request bytes arrived while an answer was awaited
  uint64_t watchSerial_ = 0;
  std::shared_ptr<HttpSession> answerPendingSelf_;
  size_t bodyReserved_ = 0;
  size_t answerHeld_ = 0;
  size_t building_ = 0;  // of the answer being built, counted in the budget
  size_t drained_ = 0;
  char drain_[4096];
};

HttpServer::HttpServer(asio::io_context& io, std::string path, HttpHandlers handlers,
                       HttpLimits limits)
    : acceptor_(io),
      acceptPause_(io),
      path_(std::move(path)),
      handlers_(std::move(handlers)),
      limits_(limits) {}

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
  port_ = acceptor_.local_endpoint(ec).port();  // port 0: the one the system chose
  accept();
  return true;
}

void HttpServer::accept() {
  acceptor_.async_accept([this, alive = alive_](beast::error_code ec, tcp::socket socket) {
    if (!*alive || !acceptor_.is_open()) return;
    if (outOfDescriptors(ec)) {
      // The connection stays in the backlog; retrying at once would only spin.
      acceptPause_.expires_after(limits_.acceptPause);
      acceptPause_.async_wait([this, alive](beast::error_code ec) {
        if (!ec && *alive && acceptor_.is_open()) accept();
      });
      return;
    }
    if (!ec) {
      tcp::endpoint local = socket.local_endpoint(ec), remote;
      if (!ec) remote = socket.remote_endpoint(ec);
      bool admitted = !ec && sessions_.size() < limits_.maxConnections &&
                      (!handlers_.admit || handlers_.admit(local, remote));
      if (admitted) {
        socket.set_option(tcp::no_delay(true), ec);
        uint64_t id = nextId_++;
        auto session = std::make_shared<HttpSession>(*this, std::move(socket), id);
        sessions_.emplace(id, session);
        if (handlers_.onConnect) handlers_.onConnect(id);
        session->start();
      } else {
        socket.close(ec);  // no answer: the caller learns nothing
      }
    }
    accept();
  });
}

void HttpServer::answerDone(size_t bytes, bool reserve) {
  answerBytes_ -= bytes;
  if (reserve) reserveBytes_ -= bytes;
  resumeWaiting();
}

bool HttpServer::reserveBody(size_t bytes) {
  // One body alone may always come in, or the largest allowed body could never arrive.
  if (bodyBytes_ > 0 && bodyBytes_ + bytes > limits_.bodyBudget) return false;
  bodyBytes_ += bytes;
  return true;
}

void HttpServer::releaseBody(size_t bytes) {
  if (!bytes) return;
  bodyBytes_ -= bytes;
  resumeWaiting();
}

void HttpServer::resumeWaiting() {
  // Only those waiting now: a session that parks again goes to the back.
  for (size_t n = waiting_.size(); n > 0 && !waiting_.empty() && answerRoom(); --n) {
    auto session = std::move(waiting_.front());
    waiting_.pop_front();
    session->resume();
  }
}

void HttpServer::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  acceptPause_.cancel();
  auto sessions = sessions_;
  for (auto& [id, weak] : sessions)
    if (auto s = weak.lock()) s->close();
  // Their destructors look at waiting_ again: empty it before they run.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  waiting.clear();
}

}  // namespace orv::rpc
