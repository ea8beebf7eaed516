#include "rpc/json_rpc.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <vector>

namespace orv::rpc {
namespace json = boost::json;

namespace {

// Parsing turns 1.5 into a double that prints as 1.5E0, and -0 into the integer 0, so an
// id is echoed from its own text. Only ids that parsing could have changed are looked up
// here, with a second pass over the body that keeps nothing but the texts of the number
// ids: the top-level request's (slot 0) or those of each batch element.
class IdTextHandler {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  std::vector<std::string> texts;  // by batch element; empty where no number id

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(); }
  bool on_object_end(size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) {
    if (depth_ == 0) batch_ = true;
    return open();
  }
  bool on_array_end(size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (depth_ == idDepth()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (depth_ == idDepth()) {
      key_.append(s.data(), s.size());
      isId_ = key_ == "id";
      key_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, size_t, json::error_code&) { return scalar(); }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  size_t idDepth() const { return batch_ ? 2 : 1; }
  // A value begins; at the batch's own level that is the next element.
  void element() {
    if (batch_ && depth_ == 1) {
      texts.emplace_back();
      isId_ = false;
    }
  }
  bool open() {
    element();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar() {
    element();
    if (depth_ == idDepth() && isId_) slot().clear();  // a later duplicate "id" wins
    return true;
  }
  bool number(json::string_view last) {
    element();
    number_.append(last.data(), last.size());
    if (depth_ == idDepth() && isId_) slot() = number_;
    number_.clear();
    return true;
  }
  std::string& slot() {
    if (texts.empty()) texts.emplace_back();
    return texts.back();
  }

  size_t depth_ = 0;
  bool batch_ = false;
  bool isId_ = false;
  std::string key_;
  std::string number_;
};

// The texts of the number ids as written, by batch element (empty where none). Owned:
// a call may answer after the body is gone.
using IdTexts = std::vector<std::string>;

IdTexts readIdTexts(std::string_view body) {
  json::basic_parser<IdTextHandler> parser{json::parse_options()};
  json::error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  return std::move(parser.handler().texts);
}

// An id whose parsed value may print otherwise than it was written (1.5E0, 0 for -0).
bool idNeedsItsText(const json::value& request) {
  const json::object* obj = request.if_object();
  if (!obj) return false;
  auto it = obj->find("id");
  if (it == obj->end()) return false;
  const json::value& v = it->value();
  return v.is_double() || (v.is_int64() && v.get_int64() == 0);
}

// Sets `id` to the id as the answer carries it; false when it is not one a request may
// have.
bool idText(const json::value& v, const IdTexts& texts, size_t element, std::string& id) {
  switch (v.kind()) {
    case json::kind::string:
    case json::kind::null:
    case json::kind::uint64:
      id = json::serialize(v);
      return true;
    case json::kind::int64:
      // A nonzero integer has one spelling; zero may have been written -0.
      if (v.get_int64() != 0) {
        id = json::serialize(v);
        return true;
      }
      break;
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) return false;
      break;
    default:
      return false;
  }
  const std::string* raw = element < texts.size() ? &texts[element] : nullptr;
  id = !raw || raw->empty() ? json::serialize(v) : *raw;
  return true;
}

void writeError(std::string& out, const std::string& id, int code, std::string_view message) {
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  writeJsonString(out, message);
  out += "}}";
}

std::string sizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Answers smaller than this are not worth remembering: they always fit.
constexpr size_t kRememberAbove = 1u << 20;
// How long a large answer's size stands for the next identical call's.
constexpr std::chrono::seconds kRememberFor{2};

void hashInto(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;  // FNV-1a
  h = (h ^ 0xff) * 1099511628211ull;  // ends the piece: "ab","c" differs from "a","bc"
}

void hashInto(uint64_t& h, const json::value& v);

void hashInto(uint64_t& h, const json::object& object) {
  for (const auto& [key, member] : object) {
    hashInto(h, std::string_view(key));
    hashInto(h, member);
  }
}

void hashInto(uint64_t& h, const json::value& v) {
  char kind = static_cast<char>(v.kind());
  hashInto(h, std::string_view(&kind, 1));
  switch (v.kind()) {
    case json::kind::object:
      hashInto(h, v.get_object());
      break;
    case json::kind::array:
      for (const auto& element : v.get_array()) hashInto(h, element);
      break;
    case json::kind::string:
      hashInto(h, std::string_view(v.get_string()));
      break;
    default:
      hashInto(h, json::serialize(v));
  }
}

}  // namespace

std::optional<size_t> JsonRpcEndpoint::expectedAnswer(uint64_t call) const {
  auto it = seen_.find(call);
  if (it == seen_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - it->second.at > kRememberFor) {
    seen_.erase(it);
    return std::nullopt;
  }
  return it->second.bytes;
}

void JsonRpcEndpoint::answered(uint64_t call, size_t bytes) const {
  if (bytes <= kRememberAbove) {
    seen_.erase(call);
    return;
  }
  if (seen_.size() >= 1024) seen_.clear();  // many different large calls: start over
  seen_[call] = {bytes, std::chrono::steady_clock::now()};
  withdrawLike(call, bytes);
}

// One body's calls in progress. Kept on the heap so that a call answering later can pick
// the run up again where it stopped.
struct JsonRpcEndpoint::Run {
  enum class Outcome { Appended, Nothing, Later };

  Run(const JsonRpcEndpoint& endpoint, const Caller& caller, Answer answer, Turn turn)
      : endpoint(endpoint),
        awaitingList(endpoint.awaiting_),
        caller(caller),
        answer(std::move(answer)),
        limit(turn.answerLimit),
        room(std::move(turn.room)),
        yield(std::move(turn.yield)) {}

  const JsonRpcEndpoint& endpoint;
  std::weak_ptr<Awaiting> awaitingList;  // the endpoint's, for the destructor
  Caller caller;
  Answer answer;
  json::value doc;
  IdTexts ids;  // read while the body is there, only when an id needs its text
  std::string out;
  size_t limit;
  std::function<size_t(size_t)> room;
  std::function<void(std::function<void()>)> yield;
  bool full = false;  // the answer reached `limit`: later calls do not run
  bool batch = false;
  bool any = false;
  size_t next = 0;
  // The call in progress (and the one that answers later).
  std::string id;
  bool notification = false;
  size_t mark = 0;  // where its answer starts in `out`
  bool awaiting = false;
  bool starting = false;  // inside its handler
  bool answered = false;  // answered before its handler returned
  bool appended = false;
  bool overflow = false;  // its result was left out: it would have passed `limit`
  const Function* fn = nullptr;
  const json::object* params = nullptr;
  std::optional<uint64_t> key;     // which call it is, for the sizes of recent answers
  std::function<bool()> withdraw;  // of the call that answers later, if it can be taken back

  size_t count() const { return batch ? doc.get_array().size() : 1; }
  const json::value& element(size_t i) const { return batch ? doc.get_array()[i] : doc; }

  // Runs the calls from `next` on, until all are answered or one answers later.
  static void proceed(const std::shared_ptr<Run>& run) {
    while (run->next < run->count()) {
      size_t i = run->next++;
      size_t mark = run->out.size();
      if (run->any) run->out += ',';
      run->mark = mark;
      run->id = "null";
      run->notification = true;
      Outcome o;
      try {
        o = run->runOne(run, i);
      } catch (const std::bad_alloc&) {
        // One call's answer that does not fit in memory fails that call, not the process.
        o = run->replace(code::handlerError, "Out of memory while answering this call.");
      }
      if (o == Outcome::Later) return;
      if (o == Outcome::Appended) o = run->capped();
      if (o == Outcome::Appended)
        run->any = true;
      else
        run->out.resize(mark);
      if (run->next < run->count() && run->yield) return run->yield([run] { proceed(run); });
    }
    if (run->batch) run->out += ']';
    Answer answer = std::move(run->answer);
    if (!run->any) return answer(std::nullopt);
    answer(std::move(run->out));
  }

  ~Run() {
    if (auto list = awaitingList.lock()) list->erase(this);
  }

  // The current call, queued behind others' work, is not run after all when the same call
  // answered more than its answer may take now.
  bool withdrawIfTooLarge(const std::shared_ptr<Run>& self, size_t bytes) {
    if (!awaiting || starting) return false;
    refreshLimit();
    if (out.size() + bytes <= limit || !withdraw) return false;
    auto takeBack = std::move(withdraw);
    withdraw = nullptr;
    if (!takeBack()) return false;
    full = true;
    onReply(self, nullptr, code::answerTooLarge, notRunText(bytes));
    return true;
  }

  std::string notRunText(size_t known) const {
    return "The answer to this request would exceed " + sizeText(limit) + " (this call answered " +
           sizeText(known) + " a moment ago): this call was not run. Ask for less in one request.";
  }

  void onReply(const std::shared_ptr<Run>& self, Value* result, int code,
               const std::string& error) {
    if (!awaiting) return;
    awaiting = false;
    endpoint.awaiting_->erase(this);
    withdraw = nullptr;
    if (starting || !yield) return finish(self, result, code, error);
    // A burst of late answers (every waiter at once) is encoded and sent one per turn.
    std::optional<Value> kept;
    if (result) kept = std::move(*result);
    yield([self, kept = std::move(kept), code, error]() mutable {
      self->finish(self, kept ? &*kept : nullptr, code, error);
    });
  }

  void finish(const std::shared_ptr<Run>& self, const Value* result, int code,
              const std::string& error) {
    std::string_view message = result ? std::string_view() : std::string_view(error);
    if (!result && message.empty()) message = "The call failed.";
    try {
      appended = result && message.empty() ? writeResult(*result) == Outcome::Appended
                                           : writeFailure(code, message);
    } catch (const std::bad_alloc&) {
      appended = replace(code::handlerError, "Out of memory while answering this call.") ==
                 Outcome::Appended;
    }
    if (starting) {
      answered = true;
      return;
    }
    if (appended) appended = capped() == Outcome::Appended;
    if (appended)
      any = true;
    else
      out.resize(mark);
    proceed(self);
  }

  bool writeFailure(int c, std::string_view message) {
    if (notification) return false;
    writeError(out, id, c, message);
    return true;
  }

  // The current call's result, unless it would take the answer past its limit: then it is
  // never encoded (capped() answers instead).
  Outcome writeResult(const Value& result) {
    if (notification) return Outcome::Nothing;
    refreshLimit();
    size_t bytes = jsonSize(result);
    if (bytes > kRememberAbove || !endpoint.seen_.empty()) endpoint.answered(callKey(), bytes);
    constexpr std::string_view kOpen = "{\"jsonrpc\":\"2.0\",\"id\":", kResult = ",\"result\":";
    size_t whole = out.size() + kOpen.size() + id.size() + kResult.size() + bytes + 1;
    if (whole > limit) {
      overflow = true;
      return Outcome::Appended;
    }
    reserve(whole + 1);  // and a batch's ']'
    out += kOpen;
    out += id;
    out += kResult;
    writeJson(out, result);
    out += '}';
    if (room) room(out.size());  // counted from now on, while later calls run or wait
    return Outcome::Appended;
  }

  // Room for `need` bytes. A string grows by doubling, which near the limit would hold up
  // to twice the answer: past half of it, room is made for the limit and the short errors
  // a batch's later calls may add.
  void reserve(size_t need) {
    if (need <= out.capacity()) return;
    constexpr size_t kErrorsRoom = 256u << 10;
    size_t target = std::max(need, std::min(2 * out.capacity(), limit + kErrorsRoom));
    std::string bigger;
    bigger.reserve(target);  // from empty: exactly this much
    bigger += out;
    out.swap(bigger);
  }

  void refreshLimit() {
    if (room) limit = room(out.size());
  }

  uint64_t callKey() {
    if (!key) {
      uint64_t h = 14695981039346656037ull;
      hashInto(h, fn->name);
      if (params) hashInto(h, *params);
      key = h;
    }
    return *key;
  }

  // Replaces the current call's answer with an error (nothing for a notification).
  Outcome replace(int c, std::string_view message) {
    out.resize(mark);
    overflow = false;
    // What was dropped must not keep its memory while the answer waits to be sent.
    if (out.capacity() > 2 * out.size() + (64u << 10)) out.shrink_to_fit();
    if (notification) return Outcome::Nothing;
    if (any) out += ',';
    writeError(out, id, c, message);
    return Outcome::Appended;
  }

  // The current call's answer, unless it took the whole answer past its limit.
  Outcome capped() {
    if (!overflow && out.size() <= limit) return Outcome::Appended;
    full = true;
    std::string text = "The answer to this request would exceed " + sizeText(limit) +
                       ": this call's result is left out (the call ran). Ask for less in one "
                       "request.";
    return replace(code::answerTooLarge, text);
  }

  // Runs one request object; appends its answer unless it is a notification.
  Outcome runOne(const std::shared_ptr<Run>& self, size_t element) {
    const json::value& request = this->element(element);
    const json::object* obj = request.if_object();
    std::string& id = this->id;
    bool& notification = this->notification;
    if (obj) {
      if (auto it = obj->find("id"); it != obj->end()) {
        notification = false;
        if (!idText(it->value(), ids, element, id)) {
          writeError(out, "null", code::invalidRequest,
                     "Invalid Request: id must be a string, a finite number or null");
          return Outcome::Appended;
        }
      }
    }
    auto fail = [&](int c, std::string_view msg) {
      if (notification && obj) return Outcome::Nothing;
      // A message too long for the answer (it may quote a huge method name) is not copied.
      if (out.size() + msg.size() > limit)
        overflow = true;
      else
        writeError(out, id, c, msg);
      return Outcome::Appended;
    };
    if (!obj) return fail(code::invalidRequest, "Invalid Request: not an object");
    auto ver = obj->find("jsonrpc");
    if (ver == obj->end() || !ver->value().is_string() || ver->value().get_string() != "2.0")
      return fail(code::invalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    auto method = obj->find("method");
    if (method == obj->end() || !method->value().is_string())
      return fail(code::invalidRequest, "Invalid Request: method must be a string");
    std::string_view name = method->value().get_string();
    const json::object*& params = this->params;
    params = nullptr;
    key.reset();
    if (auto p = obj->find("params"); p != obj->end() && !p->value().is_null()) {
      if (p->value().is_array())
        return fail(code::invalidParams, "Positional parameters are not supported; send an object");
      params = p->value().if_object();
      if (!params) return fail(code::invalidRequest, "Invalid Request: params must be an object");
    }
    if (endpoint.refusing_()) return fail(code::shuttingDown, "The server is shutting down.");
    if (full)
      return fail(code::answerTooLarge, "The answer to this request reached " + sizeText(limit) +
                                            ": this call was not run.");
    const Function* fn = this->fn = endpoint.group_.find(name);
    if (!fn) return fail(code::methodNotFound, "Function \"" + std::string(name) + "\" not found.");
    refreshLimit();
    if (!notification && !endpoint.seen_.empty())
      if (auto known = endpoint.expectedAnswer(callKey()); known && out.size() + *known > limit) {
        full = true;
        return fail(code::answerTooLarge, notRunText(*known));
      }

    if (fn->onStart) {
      awaiting = starting = true;
      answered = false;
      try {
        Reply reply([self](Value* result, int code, const std::string& error) {
          self->onReply(self, result, code, error);
        });
        fn->onStart(caller, Params(params, fn->signature, fn->name), reply);
        if (awaiting) {
          withdraw = reply.withdrawal();
          (*endpoint.awaiting_)[this] = self;
        }
      } catch (const ParamError& e) {
        awaiting = starting = false;
        return fail(code::invalidParams, e.what());
      } catch (const std::exception& e) {
        awaiting = starting = false;
        if (endpoint.failed_) endpoint.failed_(name, e);
        return fail(code::handlerError, e.what());
      }
      starting = false;
      if (answered) return appended ? Outcome::Appended : Outcome::Nothing;
      return Outcome::Later;
    }

    Value result;
    try {
      fn->onExecute(caller, Params(params, fn->signature, fn->name), result);
    } catch (const ParamError& e) {
      return fail(code::invalidParams, e.what());
    } catch (const std::exception& e) {
      if (endpoint.failed_) endpoint.failed_(name, e);
      return fail(code::handlerError, e.what());
    }
    return writeResult(result);
  }
};

void JsonRpcEndpoint::withdrawLike(uint64_t call, size_t bytes) const {
  std::vector<std::shared_ptr<Run>> like;
  for (auto& [run, weak] : *awaiting_)
    if (auto r = weak.lock(); r && r->fn && !r->notification && r->callKey() == call)
      like.push_back(std::move(r));
  for (auto& r : like) r->withdrawIfTooLarge(r, bytes);
}

void JsonRpcEndpoint::handle(std::string_view body, const Caller& caller, Answer answer,
                             Turn turn) const {
  auto run = std::make_shared<Run>(*this, caller, std::move(answer), std::move(turn));
  std::string& out = run->out;
  json::error_code ec;
  try {
    run->doc = json::parse(body, ec);
  } catch (const std::bad_alloc&) {
    writeError(out, "null", code::handlerError, "Out of memory while reading this request.");
    return run->answer(std::move(out));
  }
  if (ec) {
    writeError(out, "null", code::parseError, "Parse error: " + ec.message());
    return run->answer(std::move(out));
  }
  if (run->doc.is_array()) {
    const json::array& batch = run->doc.get_array();
    if (batch.empty()) {
      writeError(out, "null", code::invalidRequest, "Invalid Request: empty batch");
      return run->answer(std::move(out));
    }
    if (batch.size() > kMaxBatchCalls) {
      writeError(
          out, "null", code::invalidRequest,
          "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchCalls) + " calls");
      return run->answer(std::move(out));
    }
    run->batch = true;
    out += '[';
  }
  for (size_t i = 0; i < run->count(); ++i)
    if (idNeedsItsText(run->element(i))) {
      run->ids = readIdTexts(body);
      break;
    }
  Run::proceed(run);
}

std::optional<std::string> JsonRpcEndpoint::handle(std::string_view body,
                                                   const Caller& caller) const {
  auto response = std::make_shared<std::optional<std::string>>();
  handle(body, caller, [response](std::optional<std::string> r) { *response = std::move(r); });
  return std::move(*response);
}

}  // namespace orv::rpc
