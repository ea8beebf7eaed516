#include "datapump/engine/pump_project.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "datapump/connections/names.h"

namespace json = boost::json;

namespace orv5 {

TORV_ConnectionType ConnectionTypeFromName(std::string_view name) {
  std::string_view n = TrimView(name);
  if (EqualsNoCase(n, "sqlite") || n == "2") return TORV_ConnectionType::SQLite;
  if (EqualsNoCase(n, "postgresql") || EqualsNoCase(n, "postgres") || n == "3")
    return TORV_ConnectionType::PostgreSQL;
  if (EqualsNoCase(n, "csv") || n == "4") return TORV_ConnectionType::CSV;
  if (EqualsNoCase(n, "postgresql-uri") || n == "6") return TORV_ConnectionType::PostgreSQLUri;
  return TORV_ConnectionType::Unknown;
}

namespace {

class Loader {
 public:
  explicit Loader(const std::string& file) : file_(file) {}

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("Data pump project \"" + file_ + "\": " + what);
  }

  std::string Text(const json::value& v, const std::string& where) const {
    switch (v.kind()) {
      case json::kind::string:
        return std::string(v.get_string());
      case json::kind::int64:
        return std::to_string(v.get_int64());
      case json::kind::uint64:
        return std::to_string(v.get_uint64());
      case json::kind::bool_:
        return v.get_bool() ? "1" : "0";
      case json::kind::null:
        return "";
      default:
        Fail(where + " must be a text, a number or a flag");
    }
  }

  void List(const json::object& root, const char* key, TStringList& out) const {
    out.Clear();
    auto it = root.find(key);
    if (it == root.end() || it->value().is_null()) return;
    if (!it->value().is_object())
      Fail(std::string("\"") + key + "\" must be an object of names and values");
    for (const auto& kv : it->value().get_object())
      out.Add(std::string(kv.key()) + "=" +
              Text(kv.value(), std::string("\"") + key + "\"." + std::string(kv.key())));
  }

  bool Flag(const json::object& root, const char* key) const {
    auto it = root.find(key);
    if (it == root.end()) return false;
    const json::value& v = it->value();
    if (v.is_bool()) return v.get_bool();
    if (v.is_null()) return false;
    std::string t = Text(v, std::string("\"") + key + "\"");
    bool b = false;
    if (!ParseBool(t, b)) Fail(std::string("\"") + key + "\" must be true or false");
    return b;
  }

  TORV_ConnectionType Type(const json::object& root, const char* key) const {
    auto it = root.find(key);
    if (it == root.end()) return TORV_ConnectionType::Unknown;
    const json::value& v = it->value();
    if (v.is_int64() || v.is_uint64()) {
      std::int64_t n = v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
      if (n < 1 || n > 1000000) return TORV_ConnectionType::Unknown;
      return static_cast<TORV_ConnectionType>(n);
    }
    if (v.is_string()) return ConnectionTypeFromName(std::string(v.get_string()));
    Fail(std::string("\"") + key + "\" must be a connection type number or name");
  }

 private:
  std::string file_;
};

// Line and column of a byte offset, for parse errors a person can find.
std::string Position(const std::string& text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

}  // namespace

void TDataPumpProject::LoadFromFile(const std::string& fileName) {
  Loader L(fileName);
  if (fileName.empty()) throw std::runtime_error("No data pump project file given");
  std::ifstream in(fileName, std::ios::binary);
  if (!in)
    throw std::runtime_error("Cannot open data pump project \"" + fileName +
                             "\": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (in.bad()) L.Fail("cannot be read");
  std::size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;

  json::stream_parser parser;
  boost::system::error_code ec;
  std::size_t used = parser.write_some(text.data() + start, text.size() - start, ec);
  if (!ec) parser.finish(ec);
  if (ec) L.Fail("not valid JSON at " + Position(text, start + used) + ": " + ec.message());
  json::value root = parser.release();
  if (!root.is_object()) L.Fail("the file must hold one JSON object");
  const json::object& obj = root.get_object();

  std::vector<std::unique_ptr<TDataPumpTransfer>> transfers;
  if (auto it = obj.find("Transfers"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_array()) L.Fail("\"Transfers\" must be an array");
    std::size_t n = 0;
    for (const auto& t : it->value().get_array()) {
      ++n;
      std::string where = "transfer " + std::to_string(n);
      if (!t.is_object()) L.Fail(where + " must be an object");
      const auto& to = t.get_object();
      auto transfer = std::make_unique<TDataPumpTransfer>();
      if (auto s = to.find("SourceName"); s != to.end())
        transfer->SourceName = L.Text(s->value(), where + " \"SourceName\"");
      if (auto d = to.find("DestinationName"); d != to.end())
        transfer->DestinationName = L.Text(d->value(), where + " \"DestinationName\"");
      if (TrimView(transfer->SourceName).empty()) L.Fail(where + " has no \"SourceName\"");
      if (TrimView(transfer->DestinationName).empty()) {
        if (IsQuery(transfer->SourceName))
          L.Fail(where + " reads a query and needs a \"DestinationName\"");
        transfer->DestinationName = transfer->SourceName;
      }
      transfers.push_back(std::move(transfer));
    }
  }

  SourceType = L.Type(obj, "SourceType");
  DestinationType = L.Type(obj, "DestinationType");
  L.List(obj, "SourceSettings", SourceSettings);
  L.List(obj, "DestinationSettings", DestinationSettings);
  L.List(obj, "SourceCommandLineDetails", SourceCommandLineDetails);
  L.List(obj, "DestinationCommandLineDetails", DestinationCommandLineDetails);
  L.List(obj, "Options", Options);
  SourceNoObjectDelimiter = L.Flag(obj, "SourceNoObjectDelimiter");
  DestinationNoObjectDelimiter = L.Flag(obj, "DestinationNoObjectDelimiter");
  Transfers = std::move(transfers);
}

}  // namespace orv5
