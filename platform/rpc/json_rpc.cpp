/*
 * Answers a JSON-RPC 2.0 body, either one request or a batch, by running functions of the group.
 * handle() parses the body and passes each request to runOne(), which checks it, calls the
 * function and appends the answer's JSON text to a shared output string. runOne() returns false
 * when it appended nothing, which is how notifications leave no trace in a batch and how handle()
 * arrives at an empty optional.
 */
#include "platform/rpc/json_rpc.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace orv::rpc {
namespace json = boost::json;

namespace {

void writeError(std::string& out, const std::string& id, int code, std::string_view message) {
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  // id is JSON text already, quotes included for a string, while message is plain text and needs
  // escaping.
  out += id;
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  writeJsonString(out, message);
  out += "}}";
}

// Runs one request object; appends its answer unless it is a notification.
// Returns whether anything was appended.
bool runOne(const json::value& request, const FunctionGroup& group, const Caller& caller,
            bool refusing, std::string& out) {
  const json::object* obj = request.if_object();
  std::string id = "null";
  bool notification = true;
  if (obj) {
    if (auto it = obj->find("id"); it != obj->end()) {
      notification = false;
      const json::value& v = it->value();
      if (v.is_number() || v.is_string() || v.is_null())
        id = json::serialize(v);
      else {
        // Answered directly with a null id, since a bad one cannot be echoed.
        writeError(out, "null", code::invalidRequest, "Invalid Request: bad id");
        return true;
      }
    }
  }
  auto fail = [&](int c, std::string_view msg) {
    // A request without an id gets no answer even when it fails; a value that is not an object
    // does, because nothing shows it was meant as a notification.
    if (notification && obj) return false;
    writeError(out, id, c, msg);
    return true;
  };
  if (!obj) return fail(code::invalidRequest, "Invalid Request: not an object");
  auto ver = obj->find("jsonrpc");
  if (ver == obj->end() || !ver->value().is_string() || ver->value().get_string() != "2.0")
    return fail(code::invalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  auto method = obj->find("method");
  if (method == obj->end() || !method->value().is_string())
    return fail(code::invalidRequest, "Invalid Request: method must be a string");
  std::string_view name = method->value().get_string();
  const json::object* params = nullptr;
  if (auto p = obj->find("params"); p != obj->end() && !p->value().is_null()) {
    if (p->value().is_array())
      return fail(code::invalidParams, "Positional parameters are not supported; send an object");
    params = p->value().if_object();
    if (!params) return fail(code::invalidRequest, "Invalid Request: params must be an object");
  }
  // Comes after the checks of form, so a malformed request gets its own error during shutdown too.
  if (refusing) return fail(code::shuttingDown, "The server is shutting down.");
  const Function* fn = group.find(name);
  if (!fn) return fail(code::methodNotFound, "Function \"" + std::string(name) + "\" not found.");

  Value result;
  try {
    fn->onExecute(caller, Params(params), result);
  } catch (const ParamError& e) {
    return fail(code::invalidParams, e.what());
  } catch (const std::exception& e) {
    return fail(code::handlerError, e.what());
  }
  // The function has run for a notification too; only its result is dropped.
  if (notification) return false;
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"result\":";
  writeJson(out, result);
  out += '}';
  return true;
}

}  // namespace

std::optional<std::string> JsonRpcEndpoint::handle(std::string_view body,
                                                   const Caller& caller) const {
  std::string out;
  json::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) {
    writeError(out, "null", code::parseError, "Parse error: " + ec.message());
    return out;
  }
  if (doc.is_array()) {
    const json::array& batch = doc.get_array();
    if (batch.empty()) {
      writeError(out, "null", code::invalidRequest, "Invalid Request: empty batch");
      return out;
    }
    out += '[';
    bool any = false;
    for (const json::value& request : batch) {
      // mark lets a notification take back its comma: after one answer, a notification first adds
      // "," and the resize removes it, so no empty place is left in the array.
      size_t mark = out.size();
      if (any) out += ',';
      if (runOne(request, group_, caller, refusing_(), out))
        any = true;
      else
        out.resize(mark);
    }
    out += ']';
    // A batch of notifications alone gets no answer at all, not an empty array.
    if (!any) return std::nullopt;
    return out;
  }
  if (!runOne(doc, group_, caller, refusing_(), out)) return std::nullopt;
  return out;
}

}  // namespace orv::rpc
