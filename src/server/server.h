// The server module: process lifetime (instance lock, port probing and publication,
// watchdog, client counting, quit and tear-down) and the storage behind
// Config.SetConnection. Everything runs on the one io_context thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "os/instance_lock.h"
#include "os/port_block.h"
#include "rpc/function_group.h"
#include "rpc/http_server.h"
#include "rpc/json_rpc.h"
#include "server/command_handler.h"
#include "server/config_store.h"
#include "server/read_connection.h"
#include "server/store_thread.h"
#include "storage/database.h"

namespace orv::server {

inline constexpr uint16_t kFirstPort = 48749;
inline constexpr int kPortCount = 100;
inline constexpr int kWatchdogMs = 5000;
// From the first step of a quit to the listener's close: calls that arrive meanwhile are
// answered "The server is shutting down." (ORV5_SRVR_QUIT_DELAY_MS lengthens it for tests).
inline constexpr int kQuitDelayMs = 250;

class Server {
 public:
  Server(boost::asio::io_context& io, bool orvChild, bool persistent = false);
  ~Server();

  // Start-up: instance lock, port, port block, command handler, watchdog. Throws
  // os::StartupError (or another exception) with the message to show.
  void initialize();

  // The functions on `db`, without start-up (no lock, port or port block) and without
  // Config.SetConnection: for in-process drivers such as the fuzz targets.
  // `info` is what Config.GetConnectionInfo and the long calls take to be open.
  const rpc::JsonRpcEndpoint& serveInProcess(std::unique_ptr<storage::Database> db,
                                             std::optional<ConnectionInfo> info = {});

 private:
  std::unique_ptr<CommandHandler> makeCommandHandler();
  void setConnection(const rpc::Params& params, rpc::Value& result);
  void openStore(const rpc::Params& params, rpc::Value& result);
  void onClientConnected(uint64_t connection);
  void onClientDisconnected(uint64_t connection);
  void quitIfNoClients();
  // `reason` goes to the log: why the server ends.
  void quit(std::string_view reason);
  void releaseInstance();
  // A runtime directory removed under the server (a logout does) would let a second server
  // start on the same session: the lock and the block are put back, or the server quits.
  void watchRuntimeDir();
  void checkRuntimeDir();
  bool admitPeer(const boost::asio::ip::tcp::endpoint& local,
                 const boost::asio::ip::tcp::endpoint& remote);
  void stopServerComponents();
  void logFailure(std::string_view function, const std::exception& e);
  // How long the serving thread waits for each kind of call before answering it itself.
  StoreThread::Patience patienceFor(const std::string& function);
  // Config.GetConnectionInfo without the store, from what the store thread last published.
  void describeWithoutStore(const rpc::Reply& reply);
  // On the store thread, once a store is open: what the serving thread may use of it.
  void publishStore(storage::Database& db, const ConnectionInfo& info,
                    ReadConnection::Opener openReads, std::chrono::milliseconds readsIdle);
  // A function of the command handler as the server runs it: on the store thread, or for a
  // read on the read thread once a store is open.
  rpc::Function dispatch(rpc::Function f);

  boost::asio::io_context& io_;
  bool orvChild_;
  bool persistent_;  // serve until signalled: no watchdog, no quit on the last disconnect
  std::string runtimeDir_;
  os::InstanceLock instanceLock_;
  os::OwnPortBlock portBlock_;  // published from the listen on; every exit zeroes it
  boost::asio::steady_timer runtimeWatch_;
  rpc::FunctionGroup functionsAll_;
  rpc::JsonRpcEndpoint endpoint_;
  rpc::HttpServer http_;
  // The store's thread, when the server serves from its loop (not in-process): before the
  // store and the handler, whose timers run on its loop, so that it outlives them; its
  // thread is stopped before they go.
  std::unique_ptr<StoreThread> storeThread_;
  // The loads' thread and its connection: reads go on while a write waits for the store.
  std::unique_ptr<StoreThread> readThread_;
  std::unique_ptr<ReadConnection> reads_;
  std::atomic<bool> readsReady_ = false;
  std::chrono::milliseconds storeWait_;
  // Published by the store thread for the serving thread.
  std::mutex publishedMutex_;
  std::optional<ConnectionInfo> publishedInfo_;
  std::function<void()> storeInterrupt_;
  // Set once a store is open: Config.SetConnection then changes nothing and is answered
  // on the serving thread.
  std::atomic<bool> storeOpened_ = false;
  // Before the handler, which works on it until it goes.
  ConfigStore store_;
  std::unique_ptr<CommandHandler> commandHandler_;
  boost::asio::steady_timer watchdog_;
  boost::asio::steady_timer quitTimer_;
  std::chrono::milliseconds quitDelay_;
  boost::asio::signal_set signals_;
  std::atomic<int> clientCount_ = 0;
  bool quitting_ = false;
  // A store that is down fails every call: the log gets a line a second, not one per call.
  common::log::RateLimited storeErrorLines_{std::chrono::seconds(1)};
};

}  // namespace orv::server
