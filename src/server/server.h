// The server module: process lifetime (instance lock, port probing and publication,
// watchdog, client counting, quit and tear-down) and the storage behind
// Config.SetConnection. Everything runs on the one io_context thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "server/command_handler.h"
#include "os/instance_lock.h"
#include "rpc/function_group.h"
#include "rpc/http_server.h"
#include "rpc/json_rpc.h"
#include "storage/database.h"

namespace orv::server {

inline constexpr uint16_t kFirstPort = 48749;
inline constexpr int kPortCount = 100;
inline constexpr int kWatchdogMs = 5000;
inline constexpr int kQuitDelayMs = 250;

class TdmodServer {
 public:
  TdmodServer(boost::asio::io_context& io, bool orvChild, bool persistent = false);
  ~TdmodServer();

  // Start-up: instance lock, port, port block, command handler, watchdog. Throws
  // os::StartupError (or another exception) with the message to show.
  void InitializeServer();

  storage::Database* nxDatabase() { return database_.get(); }

  // The functions on `db`, without start-up (no lock, port or port block) and without
  // Config.SetConnection: for in-process drivers such as the fuzz targets.
  const rpc::JsonRpcEndpoint& ServeInProcess(std::unique_ptr<storage::Database> db);
  int ClientCount() const { return clientCount_; }
  bool Quitting() const { return quitting_; }

 private:
  void funcConfigSetConnectionExecute(const rpc::Params& params, rpc::Value& result);
  void RtcHttpServerClientConnect(uint64_t connection);
  void RtcHttpServerClientDisconnect(uint64_t connection);
  void QuitIfNoClients();
  void Quit();
  void ReleaseInstance();
  bool AdmitPeer(const boost::asio::ip::tcp::endpoint& local,
                 const boost::asio::ip::tcp::endpoint& remote);
  void StopServerComponents();

  boost::asio::io_context& io_;
  bool orvChild_;
  bool persistent_;  // serve until signalled: no watchdog, no quit on the last disconnect
  std::string runtimeDir_;
  bool portPublished_ = false;
  os::InstanceLock instanceLock_;
  rpc::FunctionGroup functionsAll_;
  rpc::JsonRpcEndpoint endpoint_;
  rpc::HttpServer http_;
  std::unique_ptr<TdmodCommandHandler> commandHandler_;
  std::unique_ptr<storage::Database> database_;
  boost::asio::steady_timer watchdog_;
  boost::asio::steady_timer quitTimer_;
  boost::asio::signal_set signals_;
  int clientCount_ = 0;
  bool quitting_ = false;
};

// The running server module; set while the process serves.
extern TdmodServer* CurrentServer;

}  // namespace orv::server
