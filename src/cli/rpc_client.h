// A small blocking JSON-RPC client for the configuration server: one keep-alive HTTP
// connection to 127.0.0.1. Used by orv5_cli and by the tests.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orv::client {

// A JSON-RPC error answer.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// The port a running server published in the runtime directory, if any.
std::optional<uint16_t> publishedPort();
// The port block's path in the runtime directory.
std::string portBlockPath();

class RpcClient {
 public:
  explicit RpcClient(uint16_t port);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls one function; returns its result or throws RpcError.
  boost::json::value call(const std::string& method, const boost::json::object& params = {});
  // Sends a raw request (any method, path and body) on the same connection.
  HttpReply send(const std::string& verb, const std::string& target, const std::string& body);
  void close();
  // The port of this end of the connection (for asking who owns the other end).
  uint16_t localPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
  int64_t nextId_ = 1;
};

}  // namespace orv::client
