// What orv5_cli checks in a call before it sends it: the function and parameter names the
// server declares in rpc.discover, and values of a kind the server can read. The server
// itself reads an undeclared or misspelt parameter as absent and goes on, so a slip in a
// shell command would otherwise pass silently. Single-threaded, like the rest of orv5_cli.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::client {

// One form a parameter's value may take, as its schema (or one of its alternatives) says:
// a kind the server reads, and for text a pattern the text must match.
struct ValueForm {
  uint8_t kind = 0;     // one rpc::ParamKind bit
  std::string pattern;  // text only; empty: any text
  std::string about;    // the schema's description of a patterned text
};

struct DeclaredParam {
  std::string name;
  std::vector<ValueForm> forms;  // empty when the description names no kind we know
  bool required = false;         // the function refuses or misreads a call without it
};

struct DeclaredFunction {
  std::string name;
  std::vector<DeclaredParam> params;
};

// The functions of one server, as its rpc.discover answer describes them.
class FunctionCatalog {
 public:
  // Throws std::runtime_error when `document` is not an OpenRPC description.
  explicit FunctionCatalog(const boost::json::value& document);

  // Why the server would not take `params` for `method` as meant, in one line without the
  // program's name; nothing when every name is declared, every value readable and every
  // required parameter given.
  std::optional<std::string> problem(const std::string& method,
                                     const boost::json::object& params) const;

 private:
  const DeclaredFunction* find(std::string_view method) const;

  std::vector<DeclaredFunction> functions_;
};

// The candidates nearest to `name` by edit distance, ignoring ASCII letter case, when they
// are near enough to be a slip of the keyboard; at most three, in the candidates' order.
std::vector<std::string> closestNames(std::string_view name,
                                      const std::vector<std::string>& candidates);

// A warning, without the program's name, for a CONFIG_TYPE that reads as EMBEDDED to a
// person but not to the server, which compares it exactly; nothing otherwise.
std::optional<std::string> configTypeWarning(std::string_view method,
                                             const boost::json::object& params);

}  // namespace orv::client
