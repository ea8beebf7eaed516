#include "server/change_feed.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <utility>

#include "common/clock_text.h"
#include "common/log.h"
#include "rpc/json_rpc.h"
#include "server/change_listener.h"
#include "server/change_log.h"

namespace orv::server {
namespace {

rpc::Value toDataset(const std::vector<changes::Change>& list) {
  rpc::Dataset ds(changes::kChangeFields);
  for (const changes::Change& c : list) {
    ds.pushInt(c.sequence);
    ds.pushText(c.area);
    ds.pushText(c.function);
    ds.pushText(c.user);
    ds.pushText(c.host);
  }
  rpc::Value v;
  v = std::move(ds);
  return v;
}

}  // namespace

// How long the listener stays after the last waiter: a client that waits again at once
// (the usual loop) keeps it, an idle server drops it.
constexpr std::chrono::seconds kListenerLinger{60};

// Polling the store: the first look this soon after polling begins (the listener lost),
// the next this soon after a look that found a change, then each pause twice the last, up
// to the slowest. A new waiter brings no look of its own (it has just looked itself), and
// a team whose changes never stop is read twice a second by each server, not faster.
constexpr std::chrono::milliseconds kFirstPoll{100};
constexpr std::chrono::milliseconds kBusyPoll{500};
constexpr std::chrono::milliseconds kSlowestPoll{1000};

ChangeFeed::ChangeFeed(boost::asio::io_context& io, ConfigStore& store)
    : io_(io), store_(store), listenerIdle_(io), pollTimer_(io) {
  // A local commit wrote changes.
  store_.onChangesCommitted([this] { schedule(); });
  // A check put off while the lock was held runs now.
  store_.onLockReleased([this] {
    if (checkWhenUnlocked_) schedule();
  });
}

ChangeFeed::~ChangeFeed() {
  store_.onChangesCommitted(nullptr);
  store_.onLockReleased(nullptr);
}

void ChangeFeed::wait(uint64_t connection, int64_t since, std::chrono::milliseconds timeout,
                      rpc::Reply reply) {
  // Its own open transaction would keep every change away from it until the timeout.
  if (store_.ownsTransaction(connection))
    throw std::runtime_error("Cannot acquire a lock when there already is one.");
  if (!store_.database())
    throw storage::StorageError(
        "The configuration database is not open; call Config.SetConnection first.");
  if (!store_.locked()) {
    std::vector<changes::Change> now;
    {
      LockGuard lock(store_);
      now = changes::changesSince(lock.db(), since);
    }
    if (!now.empty()) return reply.succeed(toDataset(now));
  } else {
    // Another client's configuration transaction holds the lock: look once it is over.
    checkWhenUnlocked_ = true;
  }
  if (timeout.count() <= 0) return reply.succeed(toDataset({}));

  uint64_t id = nextWaiter_++;
  auto timer = std::make_unique<boost::asio::steady_timer>(io_, timeout);
  timer->async_wait(life_.guard([this, id](boost::system::error_code ec) {
    if (ec) return;
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    rpc::Reply r = std::move(it->second.reply);
    waiters_.erase(it);
    listenerIdle();
    r.succeed(toDataset({}));
  }));
  waiters_.emplace(id, Waiter{connection, since, std::move(reply), std::move(timer)});
  startListening();
  if (polling()) armPoll(false);
}

void ChangeFeed::pollStore() {
  pooled_ = true;
  if (!waiters_.empty()) armPoll(true);
}

void ChangeFeed::armPoll(bool soon) {
  if (soon || pollEvery_.count() == 0)
    pollEvery_ = kFirstPoll;
  else if (pollArmed_)
    return;
  pollArmed_ = true;
  pollTimer_.expires_after(pollEvery_);  // cancels a later look already set
  pollTimer_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec) poll();
  }));
}

void ChangeFeed::poll() {
  pollArmed_ = false;
  if (waiters_.empty() || !polling()) {
    polledNewest_.reset();
    return;
  }
  // A configuration transaction holds the store: its end brings a check, and the next
  // look comes after it.
  if (store_.locked()) {
    checkWhenUnlocked_ = true;
    return armPoll(false);
  }
  int64_t newest = 0;
  try {
    LockGuard lock(store_);
    newest = changes::newestSequence(lock.db());
  } catch (const std::exception& e) {
    // The store refuses (full, restarting, gone): the waiters hear it now, not at their
    // timeout, and their clients may wait again. Through a pooler that is the read's
    // error; directly it is what a lost listener has always answered, the `*` row.
    if (pollFailure_.empty())
      common::log::line(std::string("change notifications: cannot read the store: ") + e.what());
    pollFailure_ = e.what();
    if (pollFailure_.empty()) pollFailure_ = "cannot read the store";
    storeFailed(pollFailure_);
    polledNewest_.reset();
    if (pooled_) return failAll(e.what());
    return answerAnythingChanged();
  }
  if (!pollFailure_.empty()) common::log::line("change notifications: reading the store again");
  pollFailure_.clear();
  storeAnswered();
  if (polledNewest_ != newest) {
    // Also the first look for these waiters: anything since their own look is checked.
    polledNewest_ = newest;
    pollEvery_ = kBusyPoll;
    schedule();
  } else {
    pollEvery_ = std::min(pollEvery_ * 2, kSlowestPoll);
  }
  armPoll(false);
}

void ChangeFeed::failAll(const std::string& error) {
  auto failed = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, w] : failed) w.reply.fail(rpc::code::handlerError, error);
}

void ChangeFeed::answerAnythingChanged() {
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, w] : all) w.reply.succeed(toDataset({changes::anythingChanged(w.since)}));
}

void ChangeFeed::startListening() {
  if (conninfo_.empty()) return;
  listenerIdle_.cancel();
  if (listener_) return;
  listenFailure_.clear();
  ChangeListener::Events events{
      [this] { schedule(); },
      [this](bool again) {
        listenFailure_.clear();  // the looks at the store stop with their next turn
        if (again) starPending_ = true;
        schedule();
      },
      [this](const std::string& why) {
        // Until it listens again, the store is read instead: no waiter waits for its
        // timeout to learn of a change (the database is full, or restarting).
        listenFailure_ = why;
        std::replace(listenFailure_.begin(), listenFailure_.end(), '\n', ' ');
        polledNewest_.reset();
        if (!waiters_.empty()) armPoll(true);
      }};
  listener_ = std::make_unique<ChangeListener>(io_, conninfo_, std::move(events));
}

void ChangeFeed::listenerIdle() {
  if (!waiters_.empty() || !listener_) return;
  listenerIdle_.expires_after(kListenerLinger);
  listenerIdle_.async_wait(life_.guard([this](boost::system::error_code ec) {
    if (!ec && waiters_.empty()) {
      listener_.reset();
      listenFailure_.clear();
    }
  }));
}

void ChangeFeed::schedule() {
  if (checkScheduled_) return;
  if (waiters_.empty()) {
    starPending_ = false;
    checkWhenUnlocked_ = false;
    return;
  }
  checkScheduled_ = true;
  boost::asio::post(io_, life_.guard([this] { check(); }));
}

void ChangeFeed::check() {
  checkScheduled_ = false;
  if (waiters_.empty()) return;
  if (store_.locked()) {
    checkWhenUnlocked_ = true;
    return;
  }
  checkWhenUnlocked_ = false;
  const bool star = std::exchange(starPending_, false);
  std::vector<std::pair<rpc::Reply, rpc::Value>> answers;
  std::string error;
  try {
    LockGuard lock(store_);
    storage::Database& db = lock.db();
    if (star) {
      // Notifications may have been lost while the listener was away: anything may have
      // changed. Without the newest number the client goes on from its own.
      std::optional<int64_t> newest;
      try {
        newest = changes::newestSequence(db);
      } catch (const std::exception&) {
      }
      for (auto& [id, w] : waiters_)
        answers.emplace_back(std::move(w.reply),
                             toDataset({changes::anythingChanged(newest.value_or(w.since))}));
      waiters_.clear();
    } else {
      std::map<int64_t, std::vector<changes::Change>> bySince;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        auto [found, fresh] = bySince.try_emplace(it->second.since);
        if (fresh) found->second = changes::changesSince(db, it->second.since);
        if (found->second.empty()) {
          ++it;
          continue;
        }
        answers.emplace_back(std::move(it->second.reply), toDataset(found->second));
        it = waiters_.erase(it);
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
    storeFailed(error);
  }
  if (!error.empty()) failAll(error);
  listenerIdle();
  // Last: an answer may go on with the rest of its batch, which may wait again.
  for (auto& [reply, value] : answers) reply.succeed(std::move(value));
}

void ChangeFeed::connectionClosed(uint64_t connection) {
  for (auto it = waiters_.begin(); it != waiters_.end();)
    it = it->second.connection == connection ? waiters_.erase(it) : std::next(it);
  listenerIdle();
}

void ChangeFeed::listen(const std::string& conninfo) {
  listener_.reset();
  listenFailure_.clear();
  conninfo_ = conninfo;
  if (!waiters_.empty()) startListening();
}

void ChangeFeed::close(int code, const std::string& message) {
  listener_.reset();
  listenFailure_.clear();
  pooled_ = false;
  pollFailure_.clear();
  pollTimer_.cancel();
  conninfo_.clear();
  listenerIdle_.cancel();
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, w] : all) w.reply.fail(code, message);
}

}  // namespace orv::server

namespace orv::server {

void ChangeFeed::storeFailed(const std::string& why) {
  if (storeError_.empty()) storeFailingSince_ = common::localNowText();
  storeError_ = why.empty() ? std::string("the store failed") : why;
  std::replace(storeError_.begin(), storeError_.end(), '\n', ' ');
}

void ChangeFeed::storeAnswered() {
  storeError_.clear();
}

std::string ChangeFeed::storeProblem() const {
  if (storeError_.empty()) return {};
  return storeError_ + " (failing since " + storeFailingSince_ + ")";
}

std::string ChangeFeed::notificationState() const {
  std::string how;
  if (pooled_)
    how = "reading the newest change while clients wait (pooled store)";
  else if (conninfo_.empty())
    return {};
  else if (!listener_)
    how = "listening while clients wait";
  else if (!listenFailure_.empty())
    how = "reading the newest change: cannot listen (" + listenFailure_ + ")";
  else
    how = "listening";
  if (polling() && !pollFailure_.empty()) how += "; the last read failed: " + pollFailure_;
  return how;
}

}  // namespace orv::server
