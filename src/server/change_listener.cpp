#include "server/change_listener.h"

#include <algorithm>
#include <utility>
#include <vector>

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
// While listening: a check this long after the last answer, which must be answered within
// the bound. A stalled connection is found within their sum, and costs each listening
// server a round trip every few seconds.
constexpr std::chrono::seconds kCheckEvery{5};
constexpr std::chrono::seconds kCheckAnswer{3};
// What the listener adds to the connection string (which still decides where it sets the
// same): the kernel gives up on a dead path after about 5 + 3 * 2 s of silence, and on
// data unacknowledged for 10 s.
const char* const kKeepaliveSettings[][2] = {{"keepalives", "1"},
                                             {"keepalives_idle", "5"},
                                             {"keepalives_interval", "2"},
                                             {"keepalives_count", "3"},
                                             {"tcp_user_timeout", "10000"}};
}  // namespace

ChangeListener::ChangeListener(asio::io_context& io, std::string conninfo, Events events)
    : socket_(io),
      retry_(io),
      check_(io),
      conninfo_(std::move(conninfo)),
      events_(std::move(events)),
      pause_(kFirstPause) {
  connect();
}

ChangeListener::~ChangeListener() {
  retry_.cancel();
  check_.cancel();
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
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : kKeepaliveSettings) {
    keys.push_back(key);
    values.push_back(value);
  }
  // Last, so that what the connection string sets wins (it is expanded in place).
  keys.push_back("dbname");
  values.push_back(conninfo_.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_.reset(pq().PQconnectStartParams(keys.data(), values.data(), 1));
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
  checkSent_ = false;
  armCheck();
  readNotifications();
}

void ChangeListener::armCheck() {
  check_.expires_after(kCheckEvery);
  check_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec) sendCheck();
  }));
}

void ChangeListener::sendCheck() {
  if (!pq().PQsendQuery(conn_.get(), "")) return drop();
  checkSent_ = true;
  check_.expires_after(kCheckAnswer);
  check_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec && checkSent_)
      drop("the listening connection did not answer a check within " +
           std::to_string(kCheckAnswer.count()) + " s");
  }));
}

bool ChangeListener::readCheckAnswer() {
  while (checkSent_ && !pq().PQisBusy(conn_.get())) {
    storage::pg::Result res(pq().PQgetResult(conn_.get()));
    if (res) {
      if (pq().PQresultStatus(res.get()) == PGRES_FATAL_ERROR) return false;
      continue;
    }
    checkSent_ = false;  // answered: the next check in a while
    armCheck();
  }
  return true;
}

void ChangeListener::readNotifications() {
  socket_.async_wait(asio::posix::descriptor_base::wait_read,
                     life_.guard([this](boost::system::error_code ec) {
                       if (ec == asio::error::operation_aborted) return;
                       if (ec || !pq().PQconsumeInput(conn_.get())) return drop();
                       // The check's answer first: reading it may queue notifications too.
                       if (!readCheckAnswer()) return drop();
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
  check_.cancel();
  checkSent_ = false;
  conn_.reset();
  retry_.expires_after(pause_);
  pause_ = std::min(pause_ * 2, kLongestPause);
  retry_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec) connect();
  }));
}

}  // namespace orv::server
