#include "EmbeddedServer/dmServer.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "EmbeddedServer/sql/upgrade.h"
#include "platform/os/port_block.h"
#include "platform/os/runtime_dir.h"

namespace orv::server {

TdmodServer* CurrentServer = nullptr;

namespace {
constexpr const char* kRemoteAlias = "ORV 5 Config (Live)";
constexpr const char* kConfigFile = "orv5config.db";
}  // namespace

TdmodServer::TdmodServer(boost::asio::io_context& io, bool orvChild, bool persistent)
    : io_(io),
      orvChild_(orvChild),
      persistent_(persistent),
      endpoint_(functionsAll_, [this] { return quitting_; }),
      http_(io, "/ORVConfig",
            {[this](std::string_view body, uint64_t connection) {
               return endpoint_.handle(body, rpc::Caller{connection});
             },
             [this](uint64_t c) { RtcHttpServerClientConnect(c); },
             [this](uint64_t c) { RtcHttpServerClientDisconnect(c); }}),
      watchdog_(io),
      quitTimer_(io),
      signals_(io) {
  CurrentServer = this;
}

TdmodServer::~TdmodServer() {
  if (CurrentServer == this) CurrentServer = nullptr;
}

const rpc::JsonRpcEndpoint& TdmodServer::ServeInProcess(std::unique_ptr<storage::Database> db) {
  database_ = std::move(db);
  commandHandler_ = std::make_unique<TdmodCommandHandler>(*this);
  commandHandler_->JoinGroup(functionsAll_);
  return endpoint_;
}

void TdmodServer::InitializeServer() {
  // A dataset answer builds its rows and then the response, each a few hundred KiB at
  // most. With glibc's sliding thresholds the heap grew for them and was trimmed back
  // after every call, two or three brk calls and fresh zeroed pages per request. Fixed
  // thresholds keep up to 4 MiB of freed heap for the next call; blocks of 1 MiB and
  // more (large request bodies) still go straight back to the system.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  runtimeDir_ = os::runtimeDir();

  // The lock comes first: a second server must fail before it touches the port block,
  // or the block would name a port that nobody serves.
  if (int err = instanceLock_.acquire(runtimeDir_ + "/" + os::kLockName)) {
    throw os::StartupError(
        "The operating system raised error " + std::to_string(err) +
        " while creating the embedded config server mutex during server start, message:\n\r" +
        std::strerror(err));
  }

  bool listening = false;
  for (int i = 0; i < kPortCount && !listening; ++i)
    listening = http_.listen(static_cast<uint16_t>(kFirstPort + i));
  if (!listening) {
    instanceLock_.release();
    throw os::StartupError("Assertion failure (EmbeddedServer\\dmServer, line 220)");
  }

  os::publishPort(runtimeDir_ + "/" + os::kPortBlockName, http_.port());

  functionsAll_.add({"Config.SetConnection", "funcConfigSetConnection",
                     [this](const rpc::Caller&, const rpc::Params& p, rpc::Value& r) {
                       funcConfigSetConnectionExecute(p, r);
                     }});
  commandHandler_ = std::make_unique<TdmodCommandHandler>(*this);
  commandHandler_->JoinGroup(functionsAll_);

  if (!orvChild_ && !persistent_) {
    watchdog_.expires_after(std::chrono::milliseconds(kWatchdogMs + 1));
    watchdog_.async_wait([this](boost::system::error_code ec) {
      if (!ec && clientCount_ == 0) Quit();
    });
  }

  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) Quit();
  });
}

void TdmodServer::RtcHttpServerClientConnect(uint64_t) {
  ++clientCount_;
  watchdog_.cancel();  // a client has come: the watchdog's work is done
}

void TdmodServer::RtcHttpServerClientDisconnect(uint64_t connection) {
  --clientCount_;
  if (commandHandler_) commandHandler_->ClientDisconnected(connection);
  QuitIfNoClients();
}

void TdmodServer::QuitIfNoClients() {
  if (clientCount_ == 0 && !persistent_) Quit();
}

void TdmodServer::Quit() {
  if (quitting_) return;  // only one shutdown, however many triggers fire
  quitting_ = true;
  instanceLock_.release();  // a new server may start at once
  watchdog_.cancel();
  quitTimer_.expires_after(std::chrono::milliseconds(kQuitDelayMs));
  quitTimer_.async_wait([this](boost::system::error_code) { StopServerComponents(); });
}

void TdmodServer::StopServerComponents() {
  try {
    http_.stop();
  } catch (...) {
  }
  if (commandHandler_) commandHandler_->DatabaseClosing();
  database_.reset();
  boost::system::error_code ec;
  signals_.cancel(ec);
  io_.stop();
}

void TdmodServer::funcConfigSetConnectionExecute(const rpc::Params& params, rpc::Value&) {
  if (database_) return;  // the first success decides for the life of the process
  std::string type = params.text("CONFIG_TYPE");
  std::unique_ptr<storage::Database> db;
  if (type == "EMBEDDED") {
    std::string path = params.text("CONFIG_PATH");
    if (path.empty())
      throw storage::StorageError(
          "No CONFIG_PATH given: name the directory of the configuration database.");
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw storage::StorageError("The configuration directory \"" + path +
                                  "\" does not exist or is not a directory.");
    db = storage::openSqlite(path + "/" + kConfigFile);
  } else {
    const char* dsn = std::getenv("ORV5_CONFIG_DSN");
    db = storage::openPostgres(dsn && *dsn ? std::string(dsn)
                                           : std::string("service='") + kRemoteAlias + "'");
  }
  // A failed upgrade leaves the database as it was and closes it again, so that a later
  // call can retry instead of serving a half-known schema.
  schema::UpgradeConfigSchema(*db);
  database_ = std::move(db);
}

}  // namespace orv::server
