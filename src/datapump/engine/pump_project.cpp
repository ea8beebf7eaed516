/*
 * Reads a data pump project from a JSON file into the fields of PumpProject. The text is parsed
 * first, then its keys are checked against fixed tables, where an unknown one only adds a warning,
 * while a value of the wrong kind throws an error naming the file. Transfers are checked and built
 * in file order. The settings of the two sides are first flattened into name=value lists and then
 * sorted into connection fields by one shared function, which tells the sides apart by a key
 * prefix.
 */
#include "datapump/engine/pump_project.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/names.h"

namespace json = boost::json;

namespace orv::pump {

namespace {

// Not one of the fields connectionSpec picks out, so the line also stays in the keywords, where it
// is looked up.
constexpr const char* kNoObjectDelimiter = "NO_OBJECT_DELIMITER";

// Turns loosely typed JSON values into the types the project needs. It holds the file name so that
// every failure it raises says which project is at fault.
class Loader {
 public:
  explicit Loader(const std::string& file) : file_(file) {}

  // Being noreturn, it lets text() and type() end on a failing branch without a return value.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("Data pump project \"" + file_ + "\": " + what);
  }

  // Flags become "1" or "0" and null becomes empty text, so a list entry reads the same whether
  // the file wrote true, 1 or "1". Only whole numbers are taken: 1.5 is parsed as a double and
  // lands in the default branch, as arrays and objects do. `where` is used only in the error.
  std::string text(const json::value& v, const std::string& where) const {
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
        fail(where + " must be a text, a number or a flag");
    }
  }

  void list(const json::object& root, const char* key, NameValueList& out) const {
    // Cleared before the lookup, so a key that is absent or null leaves an empty list and not the
    // entries of an earlier load.
    out = NameValueList();
    auto it = root.find(key);
    if (it == root.end() || it->value().is_null()) return;
    if (!it->value().is_object())
      fail(std::string("\"") + key + "\" must be an object of names and values");
    for (const auto& kv : it->value().get_object())
      out.add(std::string(kv.key()) + "=" +
              text(kv.value(), std::string("\"") + key + "\"." + std::string(kv.key())));
  }

  // Absent and null both mean false. Other kinds go through text(), so 1 and "1" reach parseBool
  // as the same text, and an array or object fails there.
  bool flag(const json::object& root, const char* key) const {
    auto it = root.find(key);
    if (it == root.end()) return false;
    const json::value& v = it->value();
    if (v.is_bool()) return v.get_bool();
    if (v.is_null()) return false;
    std::string t = text(v, std::string("\"") + key + "\"");
    bool b = false;
    if (!parseBool(t, b)) fail(std::string("\"") + key + "\" must be true or false");
    return b;
  }

  ConnectionType type(const json::object& root, const char* key) const {
    auto it = root.find(key);
    if (it == root.end()) return ConnectionType::Unknown;
    const json::value& v = it->value();
    if (v.is_int64() || v.is_uint64()) {
      // The parser gives uint64 only for numbers too large for int64, so the cast turns them
      // negative: 9223372036854775808 becomes the lowest int64 and the range check below makes it
      // Unknown.
      std::int64_t n = v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
      if (n < 1 || n > 1000000) return ConnectionType::Unknown;
      return static_cast<ConnectionType>(n);
    }
    if (v.is_string()) return connectionTypeFromName(std::string(v.get_string()));
    fail(std::string("\"") + key + "\" must be a connection type number or name");
  }

 private:
  std::string file_;
};

// One side as the loader read it, its settings parsed into their fields; `prefix` is "SRC_"
// or "DEST_".
ProjectConnection connectionSpec(ConnectionType type, const NameValueList& settings,
                                 const NameValueList& details, bool noObjectDelimiter,
                                 const std::string& prefix) {
  // The settings give the database, user and password, while the details may add a host and free
  // keywords. Both use the same prefix, so SRC_USER can stand in each list and fills a different
  // field.
  ProjectConnection side;
  side.type = type;
  side.noObjectDelimiter = noObjectDelimiter;
  side.settings.database = settings.value(prefix + "CONNECT");
  side.settings.userName = settings.value(prefix + "USER");
  side.settings.password = settings.value(prefix + "PASS");
  ConnectionSettings& d = side.commandLineDetails;
  side.hasCommandLineDetails = !details.empty();
  d.host = details.value(prefix + "HOST");
  d.database = details.value(prefix + "DATABASE");
  d.userName = details.value(prefix + "USER");
  d.password = details.value(prefix + "PASS");
  // Details that are not one of the four prefixed fields are passed on whole as keywords. With the
  // prefix "SRC_", SRC_HOST=a is held back in any letter case, while HOST=a and DEST_HOST=a both
  // become keywords.
  for (const std::string& line : details.lines()) {
    std::string_view name = NameValueList::nameOf(line);
    bool own = false;
    for (const char* field : {"HOST", "DATABASE", "USER", "PASS"})
      own = own || common::ascii::iequals(name, prefix + field);
    if (!own) d.keywords.add(line);
  }
  // A server connection takes its delimiter flag from its details, as a keyword.
  d.noObjectDelimiter = d.keywords.value(kNoObjectDelimiter) == "1";
  return side;
}

// What the file may hold, by level: other keys are warned about, never an error (a project
// may carry keys of the program that wrote it).
constexpr std::string_view kProjectKeys[] = {"Transfers",
                                             "SourceType",
                                             "DestinationType",
                                             "SourceSettings",
                                             "DestinationSettings",
                                             "SourceCommandLineDetails",
                                             "DestinationCommandLineDetails",
                                             "Options",
                                             "SourceNoObjectDelimiter",
                                             "DestinationNoObjectDelimiter"};
constexpr std::string_view kTransferKeys[] = {"SourceName", "DestinationName"};
// Used for warnings only: list() copies every option whatever its name. A new option has to be
// added here too, or projects that use it get a warning.
constexpr std::string_view kOptionKeys[] = {"CREATE_TABLES", "EMPTY_TABLES", "ON_CONFLICT",
                                            "PARALLEL",      "RESUME",       "VERIFY"};

// `anyCase`: the keys are read without regard to letter case (the options are).
template <std::size_t N>
void warnUnknown(const json::object& object, const std::string_view (&known)[N],
                 const std::string& where, std::vector<std::string>& warnings,
                 bool anyCase = false) {
  // Without `anyCase` the match is exact, as the later lookups by key are, so a top-level
  // "options" is warned about and not read.
  for (const auto& kv : object) {
    std::string_view key = kv.key();
    bool found = false;
    for (std::string_view k : known)
      found = found || (anyCase ? common::ascii::iequals(k, key) : k == key);
    if (found) continue;
    // Starting from the first known key means there is always a suggestion, however distant, and
    // the strict comparison below keeps the earlier key on a tie.
    std::string_view closest = known[0];
    for (std::string_view k : known)
      if (common::ascii::ieditDistance(key, k) < common::ascii::ieditDistance(key, closest))
        closest = k;
    warnings.push_back("Warning: unknown key \"" + std::string(key) + "\" " + where +
                       " (ignored); the closest known one is \"" + std::string(closest) + "\".");
  }
}

// Line and column of a byte offset, for parse errors a person can find.
std::string position(const std::string& text, std::size_t offset) {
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

// Throws std::runtime_error when the file cannot be opened, parsed or understood. Warnings and
// options are replaced along the way; the transfers and both connections are replaced only after
// every check has passed.
void PumpProject::loadFromFile(const std::string& fileName) {
  Loader L(fileName);
  if (fileName.empty()) throw std::runtime_error("No data pump project file given");
  std::ifstream in(fileName, std::ios::binary);
  if (!in)
    throw std::runtime_error("Cannot open data pump project \"" + fileName +
                             "\": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (in.bad()) L.fail("cannot be read");
  // A UTF-8 byte order mark is not JSON, so parsing starts after it. The same `start` is added
  // back for the error position, which is counted in the full text.
  std::size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;

  json::stream_parser parser;
  boost::system::error_code ec;
  std::size_t used = parser.write_some(text.data() + start, text.size() - start, ec);
  // A file cut off in mid-value raises no error while its text is being consumed; finish() is what
  // reports it, with the position then at the end of the text.
  if (!ec) parser.finish(ec);
  if (ec) L.fail("not valid JSON at " + position(text, start + used) + ": " + ec.message());
  json::value root = parser.release();
  if (!root.is_object()) L.fail("the file must hold one JSON object");
  const json::object& obj = root.get_object();
  // Emptied first, so loading again does not pile up the warnings of the earlier file.
  warnings.clear();
  warnUnknown(obj, kProjectKeys, "in the project", warnings);
  // The kind is tested here because get_object() needs an object; an "Options" of another kind is
  // left for list() to refuse further down.
  if (auto it = obj.find("Options"); it != obj.end() && it->value().is_object())
    warnUnknown(it->value().get_object(), kOptionKeys, "in \"Options\"", warnings, true);

  // Collected in a local list, so a bad entry halfway through leaves the project's present
  // transfers as they were. An absent or null "Transfers" gives an empty list, not an error.
  std::vector<std::unique_ptr<PumpTransfer>> transfers;
  if (auto it = obj.find("Transfers"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_array()) L.fail("\"Transfers\" must be an array");
    std::size_t n = 0;
    for (const auto& t : it->value().get_array()) {
      // Raised before use, so messages count transfers from 1.
      ++n;
      std::string where = "transfer " + std::to_string(n);
      if (!t.is_object()) L.fail(where + " must be an object");
      const auto& to = t.get_object();
      warnUnknown(to, kTransferKeys, "in " + where, warnings);
      auto transfer = std::make_unique<PumpTransfer>();
      if (auto s = to.find("SourceName"); s != to.end())
        transfer->sourceName = L.text(s->value(), where + " \"SourceName\"");
      if (auto d = to.find("DestinationName"); d != to.end())
        transfer->destinationName = L.text(d->value(), where + " \"DestinationName\"");
      // Trimming serves only the test for blank names; a name with spaces around it is stored as
      // written. A null name became empty text above and is treated like a missing one.
      if (trimView(transfer->sourceName).empty()) L.fail(where + " has no \"SourceName\"");
      if (trimView(transfer->destinationName).empty()) {
        // A table name can serve for both sides, but the text of a query names no table to write
        // to, so here the destination must be given.
        if (isQuery(transfer->sourceName))
          L.fail(where + " reads a query and needs a \"DestinationName\"");
        transfer->destinationName = transfer->sourceName;
      }
      transfers.push_back(std::move(transfer));
    }
  }

  ConnectionType sourceType = L.type(obj, "SourceType");
  ConnectionType destinationType = L.type(obj, "DestinationType");
  NameValueList sourceSettings, destinationSettings, sourceDetails, destinationDetails;
  L.list(obj, "SourceSettings", sourceSettings);
  L.list(obj, "DestinationSettings", destinationSettings);
  L.list(obj, "SourceCommandLineDetails", sourceDetails);
  L.list(obj, "DestinationCommandLineDetails", destinationDetails);
  L.list(obj, "Options", options);
  bool sourceNoObjectDelimiter = L.flag(obj, "SourceNoObjectDelimiter");
  bool destinationNoObjectDelimiter = L.flag(obj, "DestinationNoObjectDelimiter");
  source =
      connectionSpec(sourceType, sourceSettings, sourceDetails, sourceNoObjectDelimiter, "SRC_");
  destination = connectionSpec(destinationType, destinationSettings, destinationDetails,
                               destinationNoObjectDelimiter, "DEST_");
  // `this->` is needed because the local list hides the member of the same name.
  this->transfers = std::move(transfers);
}

}  // namespace orv::pump
