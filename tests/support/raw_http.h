// Test support: a raw TCP connection to the server for requests no well-behaved client
// sends (broken framing, stalls, unread answers), and a second OS user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/files.h"

namespace orv::test {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; a receiveBuffer of 0 leaves the kernel's autotuning, which
  // on loopback can take tens of MiB of an answer off the server's hands.
  explicit RawConnection(uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the connection is gone.
  bool send(std::string_view bytes);
  // One response (a 100 Continue counts as one); nothing when the connection closed or
  // the time ran out first.
  std::optional<HttpAnswer> read(std::chrono::milliseconds timeout);
  // Whether something (or the end) arrived within `timeout`; nothing is read.
  bool readable(std::chrono::milliseconds timeout);
  // Whether the server closed the connection within `timeout`; what it sent is counted
  // in `received`.
  bool closedWithin(std::chrono::milliseconds timeout, size_t* received = nullptr,
                    size_t maxBytes = SIZE_MAX);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A POST /ORVConfig request with the given body and extra header lines ("Name: value\r\n").
std::string post(std::string_view body, std::string_view extraHeaders = {});

struct CommandResult {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs a shell command line.
CommandResult run(const std::string& command);

// The name of a second OS user (created when missing), or nothing when this process
// cannot create and become one (not root): the caller skips.
std::optional<std::string> otherUser();
// Runs a shell command line as `user`.
CommandResult runAs(const std::string& user, const std::string& command);

}  // namespace orv::test
