#include "server/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/log.h"
#include "common/version.h"
#include "os/lock_holder.h"
#include "os/peer_owner.h"
#include "os/port_block.h"
#include "os/runtime_dir.h"
#include "rpc/open_rpc.h"
#include "server/change_log.h"
#include "server/embedded_store.h"
#include "server/sql/upgrade.h"

namespace orv::server {

namespace {
constexpr const char* kRemoteAlias = "ORV 5 Config (Live)";

// Test-only overrides of the HTTP limits (docs/security.md), so that tests need not wait
// a minute for a timeout.
rpc::HttpLimits limitsFromEnvironment() {
  rpc::HttpLimits limits;
  auto read = [](const char* name, auto& field) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (*end == 0 && n > 0) field = static_cast<std::decay_t<decltype(field)>>(n);
  };
  auto readMs = [&](const char* name, std::chrono::milliseconds& field) {
    uint64_t ms = 0;
    read(name, ms);
    if (ms) field = std::chrono::milliseconds(ms);
  };
  readMs("ORV5_SRVR_REQUEST_TIMEOUT_MS", limits.requestTimeout);
  readMs("ORV5_SRVR_WRITE_TIMEOUT_MS", limits.writeTimeout);
  read("ORV5_SRVR_MAX_CONNECTIONS", limits.maxConnections);
  read("ORV5_SRVR_ANSWER_BUDGET", limits.answerBudget);
  read("ORV5_SRVR_ANSWER_SHARE", limits.answerShare);
  read("ORV5_SRVR_BODY_BUDGET", limits.bodyBudget);
  return limits;
}

// How long a PostgreSQL store keeps its connection after its last work: ORV5_CONFIG_IDLE_MS,
// else 10 s. Reconnecting costs the next call a few milliseconds (docs/operations.md).
constexpr unsigned long kStoreIdleMs = 10'000;
std::chrono::milliseconds storeIdleFromEnvironment() {
  const char* v = std::getenv("ORV5_CONFIG_IDLE_MS");
  char* end = nullptr;
  unsigned long ms = v && *v ? std::strtoul(v, &end, 10) : 0;
  return std::chrono::milliseconds(ms > 0 && *end == 0 ? ms : kStoreIdleMs);
}

std::chrono::milliseconds quitDelayFromEnvironment() {
  const char* v = std::getenv("ORV5_SRVR_QUIT_DELAY_MS");
  char* end = nullptr;
  unsigned long ms = v && *v ? std::strtoul(v, &end, 10) : 0;
  return std::chrono::milliseconds(ms > 0 && *end == 0 ? ms : kQuitDelayMs);
}

// Where a PostgreSQL configuration lives: the address the server was given (a pooler's, when
// it goes through one), else as the server itself reports it. The password and the rest of
// the connection string stay out.
std::string postgresLocation(storage::Database& db) {
  if (std::string given = db.givenAddress(); !given.empty()) return given;
  auto rows = db.query(
      "SELECT COALESCE(host(inet_server_addr()), 'local socket'), current_setting('port'), "
      "current_database()");
  if (!rows->next()) return {};
  return "host=" + std::string(rows->getText(0)) + " port=" + std::string(rows->getText(1)) +
         " dbname=" + std::string(rows->getText(2));
}
// ORV5_CONFIG_POOLED set (and not "0"): ORV5_CONFIG_DSN leads to a pooler in transaction
// mode, so the store keeps nothing in a session beyond a transaction and does not LISTEN.
bool storePooled() {
  const char* v = std::getenv("ORV5_CONFIG_POOLED");
  return v && *v && std::string_view(v) != "0";
}
}  // namespace

Server::Server(boost::asio::io_context& io, bool orvChild, bool persistent)
    : io_(io),
      orvChild_(orvChild),
      persistent_(persistent),
      runtimeWatch_(io),
      endpoint_(functionsAll_, [this] { return quitting_; }),
      http_(io, "/ORVConfig",
            {[this](std::string_view body, uint64_t connection, rpc::Turn turn,
                    rpc::HttpHandlers::Answer answer) {
               endpoint_.handle(body, rpc::Caller{connection}, std::move(answer), std::move(turn));
             },
             [this](uint64_t c) { onClientConnected(c); },
             [this](uint64_t c) { onClientDisconnected(c); },
             [this](const boost::asio::ip::tcp::endpoint& local,
                    const boost::asio::ip::tcp::endpoint& remote) {
               return admitPeer(local, remote);
             }},
            limitsFromEnvironment()),
      storeWait_(storeTimeoutFromEnvironment()),
      watchdog_(io),
      quitTimer_(io),
      quitDelay_(quitDelayFromEnvironment()),
      signals_(io) {
  endpoint_.onFailure(
      [this](std::string_view function, const std::exception& e) { logFailure(function, e); });
}

void Server::logFailure(std::string_view function, const std::exception& e) {
  // What the configuration database refused or could not do is the operator's business;
  // a call refused for its input is the client's, shown only when asked for more.
  if (dynamic_cast<const storage::StorageError*>(&e))
    storeErrorLines_.line("store error in " + std::string(function) + ": " + e.what());
  else if (common::log::enabled(common::log::Level::Verbose))
    common::log::detail(std::string(function) + " failed: " + e.what());
}

Server::~Server() {
  releaseInstance();  // also on a failure that skipped quit()
  if (readThread_) {
    readThread_->runAndWait([this] { reads_->close(); }, std::chrono::seconds(1));
    if (!readThread_->stop(std::chrono::seconds(1))) {
      common::log::line("the configuration store did not let go; quitting without closing it");
      std::_Exit(0);
    }
  }
  if (storeThread_ && !storeThread_->stop(std::chrono::seconds(1))) {
    // The store thread is stuck in a call that ignores its interrupt; what it works on
    // cannot be taken from under it. The port block is zeroed and the lock released.
    common::log::line("the configuration store did not let go; quitting without closing it");
    std::_Exit(0);
  }
  commandHandler_.reset();  // its timers run on the store thread's loop, which goes last
  store_.close();
}

const rpc::JsonRpcEndpoint& Server::serveInProcess(std::unique_ptr<storage::Database> db,
                                                   std::optional<ConnectionInfo> info) {
  store_.open(std::move(db), std::move(info));
  commandHandler_ = makeCommandHandler();
  commandHandler_->joinGroup(functionsAll_);
  return endpoint_;
}

std::unique_ptr<CommandHandler> Server::makeCommandHandler() {
  auto handler = std::make_unique<CommandHandler>(storeThread_ ? storeThread_->io() : io_, store_,
                                                  [this] { return clientCount_.load(); });
  handler->setStoreWait(storeWait_);
  return handler;
}

void Server::initialize() {
  // A dataset answer builds its rows and then the response, each a few hundred KiB at
  // most. With glibc's sliding thresholds the heap grew for them and was trimmed back
  // after every call, two or three brk calls and fresh zeroed pages per request. Fixed
  // thresholds keep up to 4 MiB of freed heap for the next call; blocks of 1 MiB and
  // more (large request bodies) still go straight back to the system.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  // Before the port is published: a signal from then on must find the clean quit, which
  // zeroes the block.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGHUP);  // the terminal went away: a clean quit like SIGTERM
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (!ec) quit(std::string("signal SIG") + sigabbrev_np(signal));
  });

  runtimeDir_ = os::runtimeDir();

  // The lock comes first: a second server must fail before it touches the port block,
  // or the block would name a port that nobody serves.
  if (int err = instanceLock_.acquire(runtimeDir_ + "/" + os::kLockName)) {
    // The fixed text first (clients and scripts match it), then what a person needs.
    std::string text = "The operating system raised error " + std::to_string(err) +
                       " while creating the embedded config server mutex during server start, "
                       "message:\n\r" +
                       std::strerror(err);
    if (err == EWOULDBLOCK) {
      std::optional<pid_t> holder = os::flockHolder(runtimeDir_ + "/" + os::kLockName);
      text += "\nAnother orv5_srvr" +
              (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
              " already serves this user (runtime directory " + runtimeDir_ +
              "): use it (orv5_cli status), or stop it first" +
              (holder ? " (kill " + std::to_string(*holder) + ")" : std::string()) + ".";
    }
    throw os::StartupError(text);
  }

  bool listening = false;
  for (int i = 0; i < kPortCount && !listening; ++i)
    listening = http_.listen(static_cast<uint16_t>(kFirstPort + i));
  if (!listening) {
    // Any local user can hold the whole range; the port block names whatever port this
    // is, so clients find it all the same.
    listening = http_.listen(0);
    if (listening)
      common::log::line("every port from " + std::to_string(kFirstPort) + " to " +
                        std::to_string(kFirstPort + kPortCount - 1) +
                        " is taken; listening on 127.0.0.1:" + std::to_string(http_.port()) +
                        " instead");
  }
  if (!listening) {
    releaseInstance();
    throw os::StartupError("Assertion failure (EmbeddedServer\\dmServer, line 220)");
  }

  portBlock_.publish(runtimeDir_ + "/" + os::kPortBlockName, http_.port());
  watchRuntimeDir();
  common::log::line(std::string("version ") + common::programVersion() + ", pid " +
                    std::to_string(getpid()) + ", listening on 127.0.0.1:" +
                    std::to_string(http_.port()) + ", runtime directory " + runtimeDir_ +
                    (persistent_ ? " (persistent)"
                     : orvChild_ ? " (quits when its last client disconnects)"
                                 : " (quits when no client connects within 5 s or the last "
                                   "client disconnects)"));

  using namespace rpc::declare;
  storeThread_ = std::make_unique<StoreThread>(
      io_, storeWait_,
      [this](std::string_view function, const std::exception& e) { logFailure(function, e); });
  rpc::Function setConnectionCall = storeThread_->dispatch(
      {"Config.SetConnection",
       {about("Opens the configuration database; the first success holds for the life of the "
              "server.",
              "Later calls change nothing. The database is created when need be and upgraded "
              "to the current schema."),
        {text("CONFIG_TYPE",
              "EMBEDDED: the SQLite database in CONFIG_PATH; anything else: PostgreSQL"),
         text("CONFIG_PATH", "the directory of orv5config.db; needed for EMBEDDED")},
        returnsNothing()},
       [this](const rpc::Caller&, const rpc::Params& p, rpc::Value& r) { setConnection(p, r); }});
  // Once a store is open the call needs none: the first success decides.
  setConnectionCall.onStart = [this, opening = std::move(setConnectionCall.onStart)](
                                  const rpc::Caller& caller, const rpc::Params& p,
                                  const rpc::Reply& reply) {
    if (storeOpened_) return reply.succeed(rpc::Value());
    opening(caller, p, reply);
  };
  functionsAll_.add(std::move(setConnectionCall));
  commandHandler_ = makeCommandHandler();
  // Served from the store thread's loop: long calls run on workers and answer through it.
  commandHandler_->useWorkers();
  readThread_ = std::make_unique<StoreThread>(
      io_, storeWait_,
      [this](std::string_view function, const std::exception& e) { logFailure(function, e); });
  reads_ = std::make_unique<ReadConnection>(readThread_->io());
  readThread_->post([this] { reads_->install(); });
  commandHandler_->joinGroup(functionsAll_,
                             [this](rpc::Function f) { return dispatch(std::move(f)); });
  storeThread_->start();
  readThread_->start();
  rpc::addDiscover(functionsAll_, "orv5_srvr", common::programVersion());

  if (!orvChild_ && !persistent_) {
    watchdog_.expires_after(std::chrono::milliseconds(kWatchdogMs + 1));
    watchdog_.async_wait([this](boost::system::error_code ec) {
      if (!ec && clientCount_ == 0) quit("no client connected within 5 seconds of start");
    });
  }
}

bool Server::admitPeer(const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote) {
  // Only IPv4 loopback is served. The peer's socket has its own end at `remote`.
  if (!local.address().is_v4() || !remote.address().is_v4()) return false;
  std::optional<uid_t> owner =
      os::tcpSocketOwner({remote.address().to_v4().to_uint(), remote.port()},
                         {local.address().to_v4().to_uint(), local.port()});
  return owner && *owner == geteuid();
}

void Server::onClientConnected(uint64_t connection) {
  ++clientCount_;
  if (common::log::enabled(common::log::Level::Verbose))
    common::log::detail("client " + std::to_string(connection) + " connected (" +
                        std::to_string(clientCount_) + " now)");
  watchdog_.cancel();  // a client has come: the watchdog's work is done
}

void Server::onClientDisconnected(uint64_t connection) {
  --clientCount_;
  if (common::log::enabled(common::log::Level::Verbose))
    common::log::detail("client " + std::to_string(connection) + " disconnected (" +
                        std::to_string(clientCount_) + " left)");
  if (commandHandler_) {
    if (storeThread_)
      storeThread_->post([this, connection] { commandHandler_->onClientDisconnected(connection); });
    else
      commandHandler_->onClientDisconnected(connection);
  }
  quitIfNoClients();
}

void Server::quitIfNoClients() {
  if (clientCount_ == 0 && !persistent_) quit("the last client disconnected");
}

void Server::quit(std::string_view reason) {
  if (quitting_) return;  // only one shutdown, however many triggers fire
  quitting_ = true;
  common::log::line("quitting: " + std::string(reason));
  // Waiting calls learn it now rather than when their connections are cut.
  if (commandHandler_) {
    auto stopCalls = [this] {
      commandHandler_->changes().close(rpc::code::shuttingDown, "The server is shutting down.");
      // An import under way stops now, not after the quit delay: it is rolled back with the
      // database's close, and a new server that starts at once does not meet it.
      commandHandler_->stopLongCall();
    };
    if (storeThread_) {
      // A call waiting on the store gives up now, whatever the store does.
      std::function<void()> interrupt;
      {
        std::lock_guard<std::mutex> hold(publishedMutex_);
        interrupt = storeInterrupt_;
      }
      if (interrupt) interrupt();
      if (reads_) reads_->interrupt();
      storeThread_->post(stopCalls);
    } else {
      stopCalls();
    }
  }
  releaseInstance();  // a new server may start at once
  watchdog_.cancel();
  quitTimer_.expires_after(quitDelay_);
  quitTimer_.async_wait([this](boost::system::error_code) { stopServerComponents(); });
}

void Server::releaseInstance() {
  // A block that names our port after we are gone could lead a client to whoever takes
  // the port next: zero it while the lock still keeps other servers out. Only our own:
  // another server's block at that path (the directory was made anew) is left alone.
  runtimeWatch_.cancel();
  if (instanceLock_.held() && portBlock_.published()) {
    if (std::string why = portBlock_.clear(); !why.empty())
      common::log::line("the port block was not zeroed: " + why);
  }
  portBlock_.forget();
  instanceLock_.release();
}

constexpr std::chrono::seconds kRuntimeWatchEvery{1};

void Server::watchRuntimeDir() {
  runtimeWatch_.expires_after(kRuntimeWatchEvery);
  runtimeWatch_.async_wait([this](boost::system::error_code ec) {
    if (ec || quitting_) return;
    checkRuntimeDir();
    if (!quitting_) watchRuntimeDir();
  });
}

void Server::checkRuntimeDir() {
  if (instanceLock_.inPlace() && portBlock_.inPlace()) return;
  const std::string lockPath = runtimeDir_ + "/" + os::kLockName;
  try {
    os::makeRuntimeDir(runtimeDir_);
    if (!instanceLock_.inPlace()) {
      if (int err = instanceLock_.acquire(lockPath))
        return quit("the runtime directory " + runtimeDir_ +
                    " was removed and another server holds its lock now (" + std::strerror(err) +
                    ")");
    }
    portBlock_.publish(runtimeDir_ + "/" + os::kPortBlockName, http_.port());
  } catch (const std::exception& e) {
    return quit("the runtime directory " + runtimeDir_ + " was removed and cannot be made " +
                "again: " + e.what());
  }
  common::log::line("the runtime directory " + runtimeDir_ +
                    " lost the lock or the port block; both put back");
}

void Server::stopServerComponents() {
  try {
    http_.stop();
  } catch (...) {
  }
  auto closeStore = [this] {
    if (commandHandler_) commandHandler_->onDatabaseClosing();
    store_.close();
  };
  if (!storeThread_) {
    closeStore();
  } else if (!readThread_->runAndWait([this] { reads_->close(); }, std::chrono::seconds(1)) ||
             !readThread_->stop(std::chrono::milliseconds(500)) ||
             !storeThread_->runAndWait(closeStore, std::chrono::seconds(1)) ||
             !storeThread_->stop(std::chrono::milliseconds(500))) {
    // Stuck in a store call past its interrupt: the port block is already zeroed and the
    // lock released; what the store thread holds ends with the process.
    common::log::line("the configuration store did not let go; quitting without closing it");
    std::_Exit(0);
  }
  boost::system::error_code ec;
  signals_.cancel(ec);
  io_.stop();
}

void Server::setConnection(const rpc::Params& params, rpc::Value& result) {
  if (store_.database()) return;  // the first success decides for the life of the process
  try {
    openStore(params, result);
  } catch (const std::exception& e) {
    common::log::line(std::string("the configuration store was not opened: ") + e.what());
    if (commandHandler_)
      commandHandler_->changes().storeFailed(std::string("not opened: ") + e.what());
    throw;
  }
  if (commandHandler_) commandHandler_->changes().storeAnswered();
  const ConnectionInfo& info = *store_.connectionInfo();
  common::log::line(
      "configuration store: " +
      std::string(info.configType == "EMBEDDED" ? "SQLite database " : "PostgreSQL ") +
      info.location + (info.pooled ? " through a transaction pooler" : "") + ", schema version " +
      std::to_string(info.schemaVersion));
}

void Server::openStore(const rpc::Params& params, rpc::Value&) {
  std::string type = params.text("CONFIG_TYPE");
  std::unique_ptr<storage::Database> db;
  std::string conninfo;      // PostgreSQL only
  bool pooled = false;       // PostgreSQL behind a pooler in transaction mode
  std::string databaseFile;  // SQLite only
  ReadConnection::Opener openReads;
  std::chrono::milliseconds readsIdle{0};
  if (type == "EMBEDDED") {
    EmbeddedStore opened =
        openEmbeddedStore(params.text("CONFIG_PATH"), [this](storage::Database& d) {
          d.setWaitBound(storeWait_);
          schema::upgradeConfigSchema(d);
        });
    openReads = [file = opened.file, wait = storeWait_] {
      auto reads = storage::openSQLite(file);
      reads->setWaitBound(wait);
      return reads;
    };
    db = std::move(opened.db);
    databaseFile = std::move(opened.file);
  } else {
    const char* dsn = std::getenv("ORV5_CONFIG_DSN");
    conninfo = dsn && *dsn ? std::string(dsn) : std::string("service='") + kRemoteAlias + "'";
    pooled = storePooled();
    db = storage::openPostgres(conninfo, {pooled});
    db->setWaitBound(storeWait_);
    openReads = [conninfo, pooled, wait = storeWait_] {
      auto reads = storage::openPostgres(conninfo, {pooled});
      reads->setWaitBound(wait);
      return reads;
    };
    readsIdle = storeIdleFromEnvironment();
    // A failed upgrade leaves the database as it was and closes it again, so that a later
    // call can retry instead of serving a half-known schema.
    schema::upgradeConfigSchema(*db);
  }
  ConnectionInfo info;
  info.schemaVersion =
      db->queryInt("select ConfigValue from Config where ConfigID = 'DB_VERSION'").value_or(0);
  if (type == "EMBEDDED") {
    info.configType = "EMBEDDED";
    info.databaseFile = info.location = databaseFile;
  } else {
    info.configType = "POSTGRESQL";
    info.location = postgresLocation(*db);
    info.pooled = pooled;
  }
  publishStore(*db, info, std::move(openReads), readsIdle);
  store_.open(std::move(db), std::move(info));
  if (!conninfo.empty())
    store_.closeWhenIdle(storeThread_ ? storeThread_->io() : io_, storeIdleFromEnvironment());
  // Changes committed through other servers on the same database reach the waiters here.
  // A pooler in transaction mode cannot carry a LISTEN: the store is read instead.
  if (!conninfo.empty() && commandHandler_) {
    if (pooled)
      commandHandler_->changes().pollStore();
    else
      commandHandler_->changes().listen(conninfo);
  }
}

void Server::publishStore(storage::Database& db, const ConnectionInfo& info,
                          ReadConnection::Opener openReads, std::chrono::milliseconds readsIdle) {
  if (!storeThread_) return;
  readThread_->setStoreName(info.configType == "EMBEDDED"
                                ? "SQLite database \"" + info.databaseFile + "\""
                                : "PostgreSQL " + info.location);
  readThread_->post([this, openReads = std::move(openReads), readsIdle]() mutable {
    reads_->setOpener(std::move(openReads), readsIdle);
    readsReady_ = true;
  });
  storeThread_->setStoreName(info.configType == "EMBEDDED"
                                 ? "SQLite database \"" + info.databaseFile + "\""
                                 : "PostgreSQL " + info.location);
  std::lock_guard<std::mutex> hold(publishedMutex_);
  publishedInfo_ = info;
  storeInterrupt_ = db.interrupter();
  storeOpened_ = true;
}

rpc::Function Server::dispatch(rpc::Function f) {
  StoreThread::Patience patience = patienceFor(f.name);
  if (!commandHandler_->isRead(f.name)) return storeThread_->dispatch(std::move(f), patience);
  rpc::Function onStore = storeThread_->dispatch(f, patience);
  rpc::Function onReads = readThread_->dispatch(f, patience);
  f.onExecute = nullptr;
  f.onStart = [this, store = std::move(onStore.onStart), reads = std::move(onReads.onStart)](
                  const rpc::Caller& caller, const rpc::Params& p, const rpc::Reply& reply) {
    (readsReady_ ? reads : store)(caller, p, reply);
  };
  return f;
}

StoreThread::Patience Server::patienceFor(const std::string& function) {
  // A wait answers at its timeout, with no rows, also while the store thread is busy.
  if (function == "Config.WaitForChanges")
    return {[](const rpc::Params& p) {
              int64_t ms = p.has("TimeoutMs") ? p.integer("TimeoutMs") : 25'000;
              return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 60'000) + 250);
            },
            [](const rpc::Params&, const rpc::Reply& reply) {
              rpc::Value none;
              none = rpc::Dataset(changes::kChangeFields);
              reply.succeed(std::move(none));
            }};
  // The status always answers: within a second, without the store if need be.
  if (function == "Config.GetConnectionInfo")
    return {[](const rpc::Params&) { return std::chrono::milliseconds(1000); },
            [this](const rpc::Params&, const rpc::Reply& reply) { describeWithoutStore(reply); }};
  return {};
}

void Server::describeWithoutStore(const rpc::Reply& reply) {
  std::optional<ConnectionInfo> info;
  {
    std::lock_guard<std::mutex> hold(publishedMutex_);
    info = publishedInfo_;
  }
  rpc::Value result;
  describeConnection(info, clientCount_.load(), std::nullopt,
                     info ? "the store has not answered for a second (a call is waiting for it)"
                          : "the store is being opened",
                     result);
  reply.succeed(std::move(result));
}

}  // namespace orv::server
