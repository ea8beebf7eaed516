// PostgreSQL driver over libpq: one connection, statements prepared once per text
// (named server-side statements), parameters sent as text and typed by the server.
// Behind a pooler in transaction mode nothing may outlive a transaction: each statement
// is then sent with its text (an unnamed statement), and the client encoding travels in
// the connection parameters, which the pooler keeps for every session it hands over.
// libpq itself is loaded when the first PostgreSQL database is opened (storage/libpq.h).

#include <poll.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/ascii.h"
#include "common/log.h"
#include "storage/database.h"
#include "storage/libpq.h"
#include "storage/named_params.h"

namespace orv::storage {
namespace {

using pg::pq;
using pg::Result;

std::string errorText(PGconn* conn, const PGresult* res) {
  return pg::errorText(conn, res);
}

class PgRows final : public Rows {
 public:
  explicit PgRows(Result res) : res_(std::move(res)), count_(pq().PQntuples(res_.get())) {}
  bool next() override { return ++row_ < count_; }
  int columnCount() const override { return pq().PQnfields(res_.get()); }
  bool isNull(int i) const override { return pq().PQgetisnull(res_.get(), row_, i) != 0; }
  int64_t getInt(int i) const override {
    std::string_view t = getText(i);
    if (t == "t") return 1;
    if (t == "f") return 0;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size())
      throw StorageError("\"" + std::string(t) + "\" is not a valid integer value");
    return v;
  }
  double getDouble(int i) const override {
    std::string t(getText(i));
    return std::strtod(t.c_str(), nullptr);
  }
  std::string_view getText(int i) const override {
    return {pq().PQgetvalue(res_.get(), row_, i),
            static_cast<size_t>(pq().PQgetlength(res_.get(), row_, i))};
  }
  bool getBool(int i) const override {
    std::string_view t = getText(i);
    return t == "t" || t == "true" || t == "1";
  }

 private:
  Result res_;
  int count_;
  int row_ = -1;
};

// Seconds; see PgDatabase::connectSettings().
constexpr const char* kConnectTimeout = "5";

class PgDatabase final : public Database {
 public:
  PgDatabase(const std::string& conninfo, const PgOptions& options)
      : conninfo_(conninfo),
        settings_(connectSettings(conninfo)),
        pooled_(options.pooled),
        cancel_(std::make_shared<CancelSlot>()) {
    open();
  }
  ~PgDatabase() override {
    if (conn_) pq().PQfinish(conn_);
  }

  Dialect dialect() const override { return Dialect::PostgreSQL; }

  std::function<void()> interrupter() override {
    // Only a flag: the statement waiting now gives up at its next look (every 100 ms) and
    // drops its connection, which ends its work on the server too. A cancel request would
    // itself wait on a server that does not answer.
    return [slot = cancel_] { slot->interrupted = true; };
  }

  void setWaitBound(std::chrono::milliseconds bound) override { bound_ = bound; }

  bool transactionAlive() override {
    if (!inTransaction()) return false;
    // Reads what has arrived without waiting: a restart or an ended backend leaves its
    // message, or the end of the stream, on the socket.
    if (pq().PQtransactionStatus(conn_) == PQTRANS_ACTIVE) return true;
    pq().PQconsumeInput(conn_);
    return pq().PQstatus(conn_) != CONNECTION_BAD;
  }

  void closeConnection() override {
    if (!conn_ || inTransaction()) return;
    pq().PQfinish(conn_);
    conn_ = nullptr;
    sessionBound_.reset();
    if (!pooled_) cache_.clear();  // prepared statements belong to the session
    std::lock_guard<std::mutex> hold(cancel_->mutex);
    cancel_->cancel.reset();
  }

  std::string givenAddress() const override { return address_; }

  void runScript(std::string_view sql) override {
    refuseIfInterrupted();
    reconnectIfLost();
    std::string text(sql);
    Result res = await(pq().PQsendQuery(conn_, text.c_str()));
    check(res.get());
  }

  int64_t execute(std::string_view sql, const Binds& binds) override {
    Result res = run(sql, binds);
    const char* n = pq().PQcmdTuples(res.get());
    int64_t count = 0;
    if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), count);
    return count;
  }

  std::unique_ptr<Rows> query(std::string_view sql, const Binds& binds) override {
    return std::make_unique<PgRows>(run(sql, binds));
  }

  void begin() override {
    cancel_->interrupted = false;  // an interrupt stops the work that was running, not new work
    try {
      runScript("BEGIN");
    } catch (const StorageError&) {
      // The connection broke between the look before the statement and the statement (a
      // backend ended by an operator, a restart): BEGIN changed nothing, so one more try
      // on a new connection is safe, and the call goes through instead of failing.
      if (!conn_ || pq().PQstatus(conn_) != CONNECTION_BAD) throw;
      runScript("BEGIN");
    }
  }
  void commit() override {
    // COMMIT of a failed transaction reports success but rolls back: make it an error.
    bool failed = conn_ && pq().PQtransactionStatus(conn_) == PQTRANS_INERROR;
    runScript("COMMIT");
    if (failed) throw StorageError("the transaction failed earlier and was rolled back");
  }
  void rollback() override {
    // Ends an interrupted piece of work: the statements after it run again.
    cancel_->interrupted = false;
    runScript("ROLLBACK");
  }
  bool inTransaction() const override {
    if (!conn_) return false;
    auto s = pq().PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }

 private:
  struct CancelSlot {
    std::mutex mutex;
    std::shared_ptr<PGcancel> cancel;
    // Set by the interrupter: a cancel reaches only the statement running at that moment,
    // so the statements after it fail before they start, until the work is rolled back.
    std::atomic<bool> interrupted{false};
  };

  void refuseIfInterrupted() const {
    if (cancel_->interrupted) throw StorageError("canceling statement: the work was interrupted");
  }

  // A new connection (the first, or one after closeConnection()); throws when PostgreSQL
  // cannot be reached.
  void open() {
    sessionBound_.reset();
    try {
      conn_ = pg::connect(conninfo_, settings_).release();
    } catch (const StorageError&) {
      // Closed while idle, then not to be had again: the same outage as a lost connection.
      if (everOpened_) lost();
      throw;
    }
    everOpened_ = true;
    address_ = pg::givenAddress(conn_);
    pg::logNotices(conn_);
    try {
      startSession();
    } catch (...) {
      pq().PQfinish(conn_);
      conn_ = nullptr;
      throw;
    }
    remember();
  }

  // A database too busy to start a backend would otherwise hold the serving thread, and
  // every client of this server with it, for as long as it takes: a connection attempt
  // gives up after kConnectTimeout unless the connection string or PGCONNECT_TIMEOUT says
  // otherwise.
  static pg::Settings connectSettings(const std::string& conninfo) {
    pg::Settings settings{{"client_encoding", "UTF8"}};
    if (!pg::setsKeyword(conninfo, "connect_timeout"))
      settings.emplace_back("connect_timeout", kConnectTimeout);
    return settings;
  }

  void remember() {
    std::shared_ptr<PGcancel> cancel(pq().PQgetCancel(conn_), [](PGcancel* c) {
      if (c) pq().PQfreeCancel(c);
    });
    std::lock_guard<std::mutex> hold(cancel_->mutex);
    cancel_->cancel = std::move(cancel);
  }

  struct Prepared {
    std::string name;  // the server-side statement; empty when pooled
    std::string text;  // with $n placeholders; sent with every run when pooled
    std::vector<std::string> params;
  };

  void startSession() {
    // A pooled session is not ours beyond a transaction: notices stay at the server's
    // level there (this driver drops them either way; the setting only saves traffic).
    if (pooled_) return;
    Result res = await(pq().PQsendQuery(conn_, "SET client_min_messages = warning"));
    check(res.get());
  }

  // A connection the server dropped (a restart, an idle timeout) is made again before the
  // next statement, so that one restart does not leave every later call failing. A
  // transaction that was open on it is gone either way: the statement that found the
  // break failed, and inTransaction() is false from then on, so a caller's transaction
  // cannot go on in autocommit unnoticed. Between transactions the socket is read first
  // (without waiting), so that the first call after a restart already succeeds.
  void reconnectIfLost() {
    if (!conn_) {
      open();  // closed while idle: opened again without a word
    } else {
      if (pq().PQtransactionStatus(conn_) == PQTRANS_IDLE) pq().PQconsumeInput(conn_);
      if (pq().PQstatus(conn_) == CONNECTION_BAD) {
        lost();
        sessionBound_.reset();
        pq().PQreset(conn_);
        if (pq().PQstatus(conn_) != CONNECTION_OK)
          throw StorageError("The connection to PostgreSQL was lost and could not be made again: " +
                             errorText(conn_, nullptr));
        if (!pooled_) cache_.clear();  // prepared statements belong to the old session
        startSession();
        remember();
      }
    }
    applySessionBound();
  }

  void check(const PGresult* res) {
    auto st = res ? pq().PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
      throw StorageError(errorText(conn_, res));
    if (outage_) {
      outage_ = false;
      common::log::line("connected to PostgreSQL at " + pg::givenAddress(conn_) + " again");
    }
  }

  // Said once when an outage begins. A connection made again is not the end of it: a
  // pooler accepts one while the database behind it is still down, so "connected again"
  // waits for the first statement that goes through (check()).
  void lost() {
    if (outage_) return;
    outage_ = true;
    common::log::line("the connection to PostgreSQL at " +
                      (conn_ ? pg::givenAddress(conn_) : address_) +
                      " was lost; connecting again at the next call");
  }

  const Prepared& prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second;
    ParsedStatement parsed = rewriteNamedParams(sql);
    Prepared p{pooled_ ? std::string() : "orv5_s" + std::to_string(cache_.size() + 1),
               std::move(parsed.text), std::move(parsed.names)};
    if (!pooled_) {
      Result res = await(pq().PQsendPrepare(conn_, p.name.c_str(), p.text.c_str(), 0, nullptr));
      check(res.get());
    }
    return cache_.emplace(std::string(sql), std::move(p)).first->second;
  }

  Result run(std::string_view sql, const Binds& binds) {
    refuseIfInterrupted();
    reconnectIfLost();
    const Prepared& p = prepare(sql);
    std::vector<std::string> text(p.params.size());
    std::vector<const char*> values(p.params.size(), nullptr);
    for (size_t i = 0; i < p.params.size(); ++i) {
      // Callers mostly bind in the statement's order: look there first.
      const Bind* b = i < binds.size() && common::ascii::iequals(binds[i].name, p.params[i])
                          ? &binds[i]
                          : nullptr;
      for (size_t k = 0; !b && k < binds.size(); ++k)
        if (common::ascii::iequals(binds[k].name, p.params[i])) b = &binds[k];
      if (!b) continue;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              text[i] = std::to_string(v);
              values[i] = text[i].c_str();
            } else if constexpr (std::is_same_v<T, double>) {
              char buf[32];
              auto r = std::to_chars(buf, buf + sizeof buf, v);
              text[i].assign(buf, r.ptr);
              values[i] = text[i].c_str();
            } else {
              values[i] = v.c_str();
            }
          },
          b->value);
    }
    const int n = static_cast<int>(values.size());
    Result res = await(pooled_ ? pq().PQsendQueryParams(conn_, p.text.c_str(), n, nullptr,
                                                        values.data(), nullptr, nullptr, 0)
                               : pq().PQsendQueryPrepared(conn_, p.name.c_str(), n, values.data(),
                                                          nullptr, nullptr, 0));
    check(res.get());
    return res;
  }

  // The answer to what was just sent (`sent`: the send call's result), as PQexec gives it:
  // the last result, or the first failed one. Waits on the socket in slices, so that the
  // wait is bounded (bound_, and a grace for the server's own lock timeout to answer
  // first) and an interrupt is seen; a connection that does not answer in time is dropped.
  Result await(int sent) {
    if (!sent) return Result(nullptr);  // check() reports the connection's error
    const auto start = std::chrono::steady_clock::now();
    const auto limit = bound_.count() > 0
                           ? bound_ + (pooled_ ? std::chrono::milliseconds(0) : kAnswerGrace)
                           : std::chrono::milliseconds::max();
    auto waitFor = [&](short events) {
      for (;;) {
        if (cancel_->interrupted) abandon("the work was interrupted", false);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (elapsed >= limit) abandon("", true);
        auto slice = std::min<std::chrono::milliseconds::rep>((limit - elapsed).count(), 100);
        pollfd fd{pq().PQsocket(conn_), events, 0};
        int n = ::poll(&fd, 1, static_cast<int>(slice));
        if (n != 0) return;  // ready, or an error that libpq's next read reports
      }
    };
    for (int f; (f = pq().PQflush(conn_)) != 0;) {
      if (f < 0) return Result(nullptr);
      waitFor(POLLOUT | POLLIN);
      if (!pq().PQconsumeInput(conn_)) return Result(nullptr);
    }
    Result last, failed;
    for (;;) {
      while (pq().PQisBusy(conn_)) {
        waitFor(POLLIN);
        if (!pq().PQconsumeInput(conn_)) break;  // PQgetResult reports it
      }
      Result r(pq().PQgetResult(conn_));
      if (!r) break;
      auto st = pq().PQresultStatus(r.get());
      if (!failed && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
        failed = std::move(r);
      else
        last = std::move(r);
      if (pq().PQstatus(conn_) == CONNECTION_BAD) break;
    }
    if (failed) {
      const char* state = pq().PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
      // The server's own lock_timeout: another session holds what this statement needs.
      if (state && std::string_view(state) == "55P03")
        throw StoreTimeout(didNotAnswer() + ": another session holds a lock it needs (" +
                           errorText(conn_, failed.get()) + ").");
      return failed;
    }
    return last;
  }

  [[noreturn]] void abandon(const std::string& why, bool timedOut) {
    std::string where = didNotAnswer();
    // What was sent may still run on the server; dropping the connection ends its session
    // and with it any transaction (the server rolls it back).
    pq().PQfinish(conn_);
    conn_ = nullptr;
    if (!pooled_) cache_.clear();
    sessionBound_.reset();
    {
      std::lock_guard<std::mutex> hold(cancel_->mutex);
      cancel_->cancel.reset();
    }
    if (timedOut) throw StoreTimeout(where + "; its connection was closed.");
    throw StorageError("canceling statement: " + why);
  }

  // Where the store is, as the connection string named it (a pooler's address when it
  // leads through one), in the words of the server's status.
  std::string didNotAnswer() const {
    std::string where = "PostgreSQL";
    if (conn_) {
      auto add = [&](const char* key, const char* value) {
        if (value && *value) where += std::string(" ") + key + "=" + value;
      };
      add("host", pq().PQhost(conn_));
      add("port", pq().PQport(conn_));
      add("dbname", pq().PQdb(conn_));
    }
    return "The configuration store (" + where + ") did not answer within " + waitText(bound_);
  }

  // The server's own bound on lock waits, which answers with a clear error and keeps the
  // connection (a session setting; through a pooler there is no session to keep it in).
  void applySessionBound() {
    if (pooled_ || !conn_ || sessionBound_ == bound_) return;
    sessionBound_ = bound_;
    std::string set = "SET lock_timeout = " + std::to_string(bound_.count());
    Result res = await(pq().PQsendQuery(conn_, set.c_str()));
    check(res.get());
  }

  static constexpr std::chrono::milliseconds kAnswerGrace{1000};
  std::chrono::milliseconds bound_{0};
  std::optional<std::chrono::milliseconds> sessionBound_;

  const std::string conninfo_;
  const pg::Settings settings_;  // what every connection adds to conninfo_
  const bool pooled_;
  PGconn* conn_ = nullptr;  // none between closeConnection() and the next statement
  bool everOpened_ = false;
  bool outage_ = false;  // a lost connection was logged and no statement has gone through since
  std::string address_;  // givenAddress() of the last connection, for when there is none
  std::shared_ptr<CancelSlot> cancel_;
  // Statement text to its server-side statement (direct), or to its rewritten text (pooled).
  std::unordered_map<std::string, Prepared> cache_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& conninfo, const PgOptions& options) {
  pq();
  return std::make_unique<PgDatabase>(conninfo, options);
}

}  // namespace orv::storage
