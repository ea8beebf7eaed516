// JSON-RPC 2.0 over one request body: decodes a request or a batch, runs each call
// through the function group in order, and encodes the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/function_group.h"

namespace orv::rpc {

namespace code {
constexpr int parseError = -32700;
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;
constexpr int handlerError = -32000;
constexpr int shuttingDown = -32001;
constexpr int answerTooLarge = -32002;
}  // namespace code

// A larger batch is refused whole (-32600): its answer would be unbounded.
constexpr size_t kMaxBatchCalls = 1000;
// The bytes one request's answer (a batch's included) may reach: as large as the largest
// request body. Past it a call's result is left out and the batch's later calls do not run.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// What the transport allows one request's calls.
struct Turn {
  // The bytes the request's answer may reach.
  size_t answerLimit = kMaxAnswerBytes;
  // The bytes it may reach now, holding `have` bytes so far: asked again as each result is
  // encoded, since a call that answers later meets the budget as it is then. Unset:
  // answerLimit.
  std::function<size_t(size_t have)> room;
  // Runs `next` once the work other connections have waiting has had its turn, so that a
  // batch of many calls or a burst of late answers does not hold everyone else up. Unset:
  // at once (in-process drivers stay synchronous).
  std::function<void(std::function<void()> next)> yield;
};

class JsonRpcEndpoint {
 public:
  // `refusing` tells whether the server has begun to quit; calls are then refused.
  JsonRpcEndpoint(const FunctionGroup& group, std::function<bool()> refusing)
      : group_(group), refusing_(std::move(refusing)) {}

  // Receives the response body, or nothing when the body held only notifications.
  using Answer = std::function<void(std::optional<std::string> response)>;

  // Runs the calls of `body` and hands the response to `answer`: before returning, or later
  // when a call in it answers later (a batch goes on with its next call after that one).
  // The answer holds at most about `turn.answerLimit` bytes (plus the short errors of the
  // calls past it). A call whose answer is known, from the same call a moment ago, not to
  // fit is refused without running; a result that does not fit is never encoded.
  void handle(std::string_view body, const Caller& caller, Answer answer, Turn turn = {}) const;

  // The response at once, for in-process drivers; a call that answers later is answered
  // into the void.
  std::optional<std::string> handle(std::string_view body, const Caller& caller) const;

  // Told of each call whose function threw (not of refused parameters), for the log.
  using FailureObserver = std::function<void(std::string_view function, const std::exception&)>;
  void onFailure(FailureObserver observer) { failed_ = std::move(observer); }

 private:
  struct Run;
  // The size of recent large answers by call (function and parameters): a crowd asking the
  // same large answer is refused without running every copy of it only to drop its result.
  struct Seen {
    size_t bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<size_t> expectedAnswer(uint64_t call) const;
  void answered(uint64_t call, size_t bytes) const;
  // Takes back the queued calls like `call` whose answers will not fit either.
  void withdrawLike(uint64_t call, size_t bytes) const;
  // These members are touched on the serving thread only.
  mutable std::unordered_map<uint64_t, Seen> seen_;
  // Runs whose current call answers later, and has not yet. Shared with the runs, which may
  // outlive the endpoint: an answer still queued on the loop when the server has gone is
  // destroyed with the loop.
  using Awaiting = std::unordered_map<const Run*, std::weak_ptr<Run>>;
  std::shared_ptr<Awaiting> awaiting_ = std::make_shared<Awaiting>();
  const FunctionGroup& group_;
  std::function<bool()> refusing_;
  FailureObserver failed_;
};

}  // namespace orv::rpc
