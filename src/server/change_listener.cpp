#include "server/change_listener.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "server/change_log.h"

namespace orv::server {
namespace {
namespace asio = boost::asio;
using storage::pg::pq;

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};
// libpq's connect_timeout does not apply to a connection made without blocking: a
// database too busy to start a backend is given up on after this, as a refusal is.
constexpr std::chrono::seconds kConnectDeadline{10};
}  // namespace

ChangeListener::ChangeListener(asio::io_context& io, std::string conninfo, Events events)
    : socket_(io),
      retry_(io),
      conninfo_(std::move(conninfo)),
      events_(std::move(events)),
      pause_(kFirstPause) {
  connect();
}

ChangeListener::~ChangeListener() {
  retry_.cancel();
  if (socket_.is_open()) socket_.release();
}

bool ChangeListener::watch(int fd) {
  if (fd < 0) return false;
  // Always anew: libpq may have closed the last descriptor and got the same number back.
  if (socket_.is_open()) socket_.release();
  boost::system::error_code ec;
  socket_.assign(fd, ec);
  return !ec;
}

void ChangeListener::connect() {
  conn_.reset(pq().PQconnectStart(conninfo_.c_str()));
  if (!conn_ || pq().PQstatus(conn_.get()) == CONNECTION_BAD) return drop();
  storage::pg::logNotices(conn_.get());
  retry_.expires_after(kConnectDeadline);
  retry_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec)
      drop("no answer to the connection within " + std::to_string(kConnectDeadline.count()) + " s");
  }));
  connectStep(PGRES_POLLING_WRITING);
}

void ChangeListener::connectStep(PostgresPollingStatusType status) {
  if (status == PGRES_POLLING_OK) return listening();
  if (status == PGRES_POLLING_FAILED || !watch(pq().PQsocket(conn_.get()))) return drop();
  auto direction = status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                   : asio::posix::descriptor_base::wait_write;
  socket_.async_wait(direction, life_.guard([this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    connectStep(pq().PQconnectPoll(conn_.get()));
  }));
}

void ChangeListener::listening() {
  retry_.cancel();  // the connection's deadline
  // One short round trip on a connection that has just answered.
  storage::pg::Result res(
      pq().PQexec(conn_.get(), (std::string("LISTEN ") + changes::kChannel).c_str()));
  if (!res || pq().PQresultStatus(res.get()) != PGRES_COMMAND_OK) return drop();
  pause_ = kFirstPause;
  if (!watch(pq().PQsocket(conn_.get()))) return drop();
  if (down_) common::log::line("change notifications: listening on PostgreSQL again");
  down_ = false;
  // Changes may have come between a waiter's first look and this LISTEN: look again. After
  // a lost connection nobody can tell which, so anything may have changed.
  const bool again = std::exchange(everConnected_, true);
  events_.listening(again);
  readNotifications();
}

void ChangeListener::readNotifications() {
  socket_.async_wait(asio::posix::descriptor_base::wait_read,
                     life_.guard([this](boost::system::error_code ec) {
                       if (ec == asio::error::operation_aborted) return;
                       if (ec || !pq().PQconsumeInput(conn_.get())) return drop();
                       bool any = false;
                       while (PGnotify* n = pq().PQnotifies(conn_.get())) {
                         any = true;
                         pq().PQfreemem(n);
                       }
                       if (pq().PQstatus(conn_.get()) != CONNECTION_OK) return drop();
                       if (any) events_.notified();
                       readNotifications();
                     }));
}

void ChangeListener::drop(std::string why) {
  if (!down_) {
    // Once per outage: the retries that follow every few seconds say nothing new.
    if (why.empty() && conn_) why = pq().PQerrorMessage(conn_.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    common::log::line("change notifications: no PostgreSQL connection to listen on" +
                      (why.empty() ? std::string() : " (" + why + ")") + "; trying again");
    down_ = true;
    events_.lost(why.empty() ? std::string("cannot connect") : why);
  }
  if (socket_.is_open()) socket_.release();
  conn_.reset();
  retry_.expires_after(pause_);
  pause_ = std::min(pause_ * 2, kLongestPause);
  retry_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec) connect();
  }));
}

}  // namespace orv::server
