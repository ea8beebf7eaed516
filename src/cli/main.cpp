// orv5_cli: call one remote function of the running configuration server from a shell.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli/call_check.h"
#include "cli/history.h"
#include "cli/import_review.h"
#include "cli/rpc_client.h"
#include "cli/watch.h"
#include "common/ascii.h"
#include "common/text_codecs.h"
#include "common/version.h"
#include "help/orv5_cli.h"
#include "os/peer_owner.h"
#include "os/read_file.h"
#include "os/runtime_dir.h"
#include "rpc/value.h"

namespace json = boost::json;

namespace {

// The text of packaging/help/orv5_cli.txt, which the man page shows too.
constexpr const char* kUsage = orv::help::kOrv5Cli;

// Counts code points, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx): "é" takes two
// bytes and counts as one. Padding by size() would push the columns after such a text out of line.
size_t displayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One cell of the table as text. A wide memo arrives as base64 of UTF-16LE and is decoded before
// the line breaks are replaced, since they show only in the decoded text.
std::string cellText(const json::value& v, int type) {
  if (v.is_string()) {
    std::string s(v.as_string());
    if (type == static_cast<int>(orv::rpc::FieldType::WideMemo))
      s = orv::common::codec::decodeUtf16le(orv::common::codec::decodeBase64(s));
    // A line break or tab inside a cell would tear the table's row apart.
    for (char& c : s)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return s;
  }
  return json::serialize(v);
}

// A result as --json prints it: a dataset's wide memos as the text they hold (the wire
// carries them as base64 of UTF-16LE, which no script wants to decode).
json::value forJson(json::value result) {
  json::object* ds = result.if_object();
  // Anything that is not a dataset, with both fields and rows, goes back unchanged.
  if (!ds || !ds->contains("fields") || !ds->contains("rows")) return result;
  std::vector<std::string> memos;
  for (const auto& f : ds->at("fields").as_array())
    if (f.at("type").to_number<int64_t>() == static_cast<int>(orv::rpc::FieldType::WideMemo))
      memos.emplace_back(f.at("name").as_string());
  if (memos.empty()) return result;
  // The values are replaced in place, in the copy this function owns. A memo that is not a string,
  // such as a null, stays as it is.
  for (auto& r : ds->at("rows").as_array())
    for (const std::string& m : memos)
      if (json::value* v = r.as_object().if_contains(m); v && v->is_string())
        *v = orv::common::codec::decodeUtf16le(
            orv::common::codec::decodeBase64(std::string(v->as_string())));
  return result;
}

// Prints in two passes: the cells are collected first to learn each column's width, then written.
// The columns follow the order of "fields", whatever the order of the keys in a row; names, types
// and width share one index.
void printDataset(const json::object& ds) {
  const json::array& fields = ds.at("fields").as_array();
  const json::array& rows = ds.at("rows").as_array();
  std::vector<std::string> names;
  std::vector<int> types;
  for (const auto& f : fields) {
    names.emplace_back(f.at("name").as_string());
    types.push_back(static_cast<int>(f.at("type").to_number<int64_t>()));
  }
  std::vector<std::vector<std::string>> table;
  std::vector<size_t> width;
  for (auto& n : names) width.push_back(displayWidth(n));
  for (const auto& r : rows) {
    std::vector<std::string> line;
    const json::object& row = r.as_object();
    for (size_t i = 0; i < names.size(); ++i) {
      const json::value* v = row.if_contains(names[i]);
      // A field the row does not hold at all is shown as NULL.
      line.push_back(v ? cellText(*v, types[i]) : "NULL");
      width[i] = std::max(width[i], displayWidth(line.back()));
    }
    table.push_back(std::move(line));
  }
  auto printLine = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // width[i] is the maximum over the heading and the cells of its column, so this difference
      // is never below zero. The last cell is not padded.
      if (i + 1 < cells.size()) out += std::string(width[i] - displayWidth(cells[i]) + 2, ' ');
    }
    std::cout << out << '\n';
  };
  printLine(names);
  std::vector<std::string> rule;
  // One run of dashes per column, printed through printLine so that its gaps fall under those of
  // the heading.
  for (size_t w : width) rule.emplace_back(w, '-');
  printLine(rule);
  for (auto& line : table) printLine(line);
  std::cout << "(" << rows.size() << (rows.size() == 1 ? " row)\n" : " rows)\n");
}

// --- the commands (status, backup, export, import) ---

struct Command {
  // main() also picks the handler by this name: import, undo and history have their own code.
  std::string method;
  json::object params;
  // Empty for status, history and undo. In main()'s last loop an empty text means status, because
  // the other two have returned by then.
  std::string done;  // printed on success in place of the result
  bool dryRun;       // import: say what would be replaced, change nothing
  bool confirmed;    // import: --yes, replace without asking
};

// The whole text must be the number: "12x", " 12", "+12", an empty text and a value beyond 64 bits
// give nothing. "-5" is a whole number here, so callers check the range themselves.
std::optional<int64_t> wholeNumber(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A command word and its operand, or nothing when `words` is a function call. Function
// names always hold a dot, so the words cannot hide one.
std::optional<Command> parseCommand(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string& w = words[0];
  if (w == "status") {
    if (words.size() != 1) throw std::invalid_argument("status takes no operand");
    return Command{"Config.GetConnectionInfo", {}, {}, false, false};
  }
  if (w == "history") {
    if (words.size() > 2)
      throw std::invalid_argument("history takes at most one operand: how many changes to list");
    json::object params;
    // Without an operand no Limit is sent, and how many changes come back is left to the server.
    if (words.size() == 2) {
      const std::optional<int64_t> n = wholeNumber(words[1]);
      if (!n || *n < 1 || *n > 1000)
        throw std::invalid_argument("history lists 1 to 1000 changes, not \"" + words[1] + "\"");
      params["Limit"] = *n;
    }
    return Command{"Config.GetHistory", params, {}, false, false};
  }
  if (w == "undo") {
    bool confirmed = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < words.size(); ++i) {
      // The option may stand before or after the number: "undo --yes 7" and "undo 7 --yes" are the
      // same.
      if (words[i] == "--yes")
        confirmed = true;
      else if (words[i].size() > 1 && words[i][0] == '-')
        throw std::invalid_argument("undo has no option " + words[i] + " (it takes --yes)");
      else
        operands.push_back(words[i]);
    }
    // No operand, several operands and one that is not a number all end in the same message.
    const std::optional<int64_t> n = operands.size() == 1 ? wholeNumber(operands[0]) : std::nullopt;
    if (!n || *n < 1)
      throw std::invalid_argument(
          "undo takes one operand: the number of a change (orv5_cli history lists them)");
    return Command{"Config.Undo", {{"Sequence", *n}}, {}, false, confirmed};
  }
  static const std::pair<const char*, const char*> kFileCommands[] = {
      {"backup", "Config.Backup"}, {"export", "Config.Export"}, {"import", "Config.Import"}};
  for (const auto& [word, method] : kFileCommands) {
    if (w != word) continue;
    bool dryRun = false, confirmed = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < words.size(); ++i) {
      // Only import has options; for backup and export the same words fall through to the error
      // below. A lone "-" is too short to be an option and counts as an operand, so it gets its
      // own message further down.
      if (w == "import" && words[i] == "--dry-run")
        dryRun = true;
      else if (w == "import" && words[i] == "--yes")
        confirmed = true;
      else if (words[i].size() > 1 && words[i][0] == '-')
        throw std::invalid_argument(w + " has no option " + words[i] +
                                    (w == "import" ? " (it takes --dry-run and --yes)" : ""));
      else
        operands.push_back(words[i]);
    }
    if (operands.size() != 1) throw std::invalid_argument(w + " takes one operand: FILE");
    // The server reads and writes the file itself; "-" would be a file of that name there.
    if (operands[0] == "-")
      throw std::invalid_argument(
          w + " takes a file name, not - : the server " + (w == "import" ? "reads" : "writes") +
          " the file itself, so it cannot use standard " + (w == "import" ? "input" : "output"));
    // The server runs elsewhere: it is sent the path as seen from here.
    std::string file = std::filesystem::absolute(operands[0]).lexically_normal().string();
    // The line ends in the absolute path, so the user sees which file the server was given: from
    // /home/u, "b/../a.json" is reported as /home/u/a.json.
    std::string done = w == "backup"   ? "Backed up the configuration database to "
                       : w == "export" ? "Exported the configuration to "
                                       : "Imported the configuration from ";
    return Command{method, {{"FILE", file}}, done + file, dryRun, confirmed};
  }
  // The first word is no command, so main() reads the words as function calls.
  return std::nullopt;
}

// Config.GetConnectionInfo's row as labelled lines.
void printStatus(const json::value& result) {
  const json::array& rows = result.as_object().at("rows").as_array();
  if (rows.empty()) return;
  const json::object& row = rows[0].as_object();
  // Missing and null fields both read as empty, and the tests below take empty as "not known".
  auto text = [&](const char* field) -> std::string {
    const json::value* v = row.if_contains(field);
    if (!v || v->is_null()) return "";
    return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
  };
  auto line = [](const char* label, const std::string& value) {
    // Labels are padded to 17 columns. The longest, "Change sequence:", has 16 characters; one of
    // more than 17 would make the unsigned difference wrap around.
    std::cout << label << std::string(17 - std::strlen(label), ' ') << value << '\n';
  };
  if (text("ConfigType").empty()) {
    line("Configuration:", "none open yet (Config.SetConnection opens one)");
  } else {
    line("Configuration:", text("ConfigType"));
    line("Location:", text("Location"));
    line("Schema version:", text("SchemaVersion"));
  }
  line("Server version:", text("ServerVersion"));
  line("Process ID:", text("ProcessID"));
  line("Clients:", text("Clients"));
  const std::string storeError = text("StoreError");
  // The first case that fits wins: the number itself, then a store that reports an error, then a
  // store that is open but gives no number. With no configuration open the line is left out.
  if (!text("ChangeSequence").empty())
    line("Change sequence:", text("ChangeSequence"));
  else if (!storeError.empty() && !text("ConfigType").empty())
    line("Change sequence:", "not known: the store does not answer");
  else if (!text("ConfigType").empty())
    line("Change sequence:", "not known while a client holds the configuration lock");
  if (!text("Notifications").empty()) line("Notifications:", text("Notifications"));
  if (!storeError.empty()) line("Store error:", storeError);
}

constexpr uint32_t kLoopback = 0x7f000001;

// Why the port block names no server, or nothing when it names one.
std::optional<std::string> noServerReason() {
  std::string path = orv::client::portBlockPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "no port block at " + path;
  std::ifstream in(path, std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Tested before publishedPort(), so that a zeroed block gets its own reason and not the general
  // "not readable".
  if (block.find_first_not_of('\0') == std::string::npos)
    return "the port block is zero: the last server has quit";
  if (!orv::client::publishedPort()) return "the port block " + path + " is not readable";
  return std::nullopt;
}

// Checked before anything is sent: a server that was killed leaves its port in the block,
// and whoever listens on that port now may be another user.
std::optional<std::string> listenerProblem(uint16_t port, bool fromBlock) {
  // Looks up the listening sockets' owners without connecting. A result is the refusal to show;
  // nothing means that every listener found runs under our effective user.
  std::vector<uid_t> owners = orv::os::tcpListenerOwners(port);
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (owners.empty())
    return "no running server found (nothing listens on " + where +
           "; the server has quit or was killed); start orv5_srvr";
  // One listener of another user is enough to refuse, even when another one on the same port is
  // ours.
  for (uid_t uid : owners) {
    if (uid == geteuid()) continue;
    // getpwuid gives null for a user ID without an account entry; the number is shown then.
    const passwd* pw = getpwuid(uid);
    return "refused: the program listening on " + where + " belongs to user " +
           (pw ? std::string(pw->pw_name) : std::to_string(uid)) +
           ", not to you; nothing was sent" +
           (fromBlock ? " (the port block is stale: your server is gone)" : "");
  }
  return std::nullopt;
}

// --port's value: a port number, or a one-line reason why not.
uint16_t parsePort(const std::string& text) {
  // Parsing as unsigned refuses a minus sign. The range test comes before the cast, which would
  // otherwise turn 65537 into 1.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    throw std::invalid_argument("--port needs a number from 1 to 65535, not \"" + text + "\"");
  return static_cast<uint16_t>(value);
}

// The value of NAME:=VALUE, or a one-line reason (with the place) why it is not JSON.
json::value parseJsonArgument(const std::string& name, const std::string& text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after one complete value and tells how much it read, so what follows can be
  // looked at separately: "{} x" is refused although it starts with valid JSON.
  size_t used = parser.write_some(text.data(), text.size(), ec);
  std::string where;
  if (ec || text.find_first_not_of(" \t\r\n", used) != std::string::npos) {
    where = "at character " + std::to_string(used + 1);
  } else {
    // Input that merely stops, such as "[1,", is no error until finish() says that nothing more
    // will come. A bare number needs the call as well, since more digits could still follow.
    parser.finish(ec);
    if (ec) where = "it ends early";
  }
  if (!where.empty())
    throw std::invalid_argument(name + ":= needs JSON after :=; \"" + text + "\" is not JSON (" +
                                where + ")");
  return parser.release();
}

// A private directory of our own for the store's export, removed with what is in it.
class ScratchDir {
 public:
  // mkdtemp creates the directory with access for its owner only and writes the final name over
  // the X's in path_ itself, so path() gives the real name afterwards.
  ScratchDir() : path_(orv::os::runtimeDir() + "/orv5_cli-XXXXXX") {
    if (!::mkdtemp(path_.data()))
      throw std::runtime_error("cannot make a directory in " + orv::os::runtimeDir() + ": " +
                               std::strerror(errno));
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports a failure there and does not throw one out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The server refuses larger documents; a store that large could not come back anyway.
constexpr size_t kMaxDocumentBytes = 128u << 20;

// Adds a plain "s" except for one: "1 row", "0 rows", "3 rows".
std::string counted(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// orv5_cli import: unless --yes, first what the store holds now (from an export of it):
// a store with rows of its own is replaced only when the user says so on a terminal.
// Asks `question` on the terminal; true for y or yes, in any letter case.
bool answeredYes(const std::string& question) {
  // The question goes to standard error, which keeps standard output for results.
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  // At the end of input the answer stays empty, which counts as no.
  std::getline(std::cin, answer);
  const size_t first = answer.find_first_not_of(" \t\r");
  answer = first == std::string::npos
               ? ""
               : answer.substr(first, answer.find_last_not_of(" \t\r") - first + 1);
  return orv::common::ascii::iequals(answer, "y") || orv::common::ascii::iequals(answer, "yes");
}

// Runs the import or its dry run. Returns 0 when it imported or only reported, 1 when the file is
// no export document or the user says no, and 2 when there is no terminal to ask on. Failed calls
// and unreadable files leave as exceptions, which main() reports.
int importConfiguration(orv::client::RpcClient& client, const Command& command, bool asJson) {
  const std::string file(command.params.at("FILE").as_string());
  auto importNow = [&] {
    json::value result = client.call(command.method, command.params);
    std::cout << (asJson ? json::serialize(result) : command.done) << '\n';
    return 0;
  };
  // --dry-run wins over --yes: with both given, nothing is imported.
  if (command.confirmed && !command.dryRun) return importNow();
  std::vector<orv::client::TableRows> document;
  // Only the dry run needs the document here, for its report; otherwise the server alone reads it.
  // It is read before the store is exported, so an unusable file ends the run early.
  if (command.dryRun) {
    std::string text = orv::os::readRegularFile(file, kMaxDocumentBytes);
    try {
      document = orv::client::countRows(text);
    } catch (const std::exception& e) {
      std::cerr << "orv5_cli: cannot import \"" << file << "\": " << e.what() << "\n";
      return 1;
    }
  }
  json::value info = client.call("Config.GetConnectionInfo");
  // at() throws when the answer has no row, which ends the run before anything is replaced. A row
  // without a Location only leaves the store's name empty in the messages.
  const json::value* location =
      info.at("rows").as_array().at(0).as_object().if_contains("Location");
  std::string store = location && location->is_string() ? std::string(location->as_string()) : "";
  std::vector<orv::client::TableRows> current;
  {
    // The block ends the directory's life as soon as the rows are counted, so the exported copy is
    // gone before the user is asked. The server can write into it because connect() accepts only
    // one that runs under our own user.
    ScratchDir scratch;
    const std::string exported = scratch.path() + "/store.json";
    client.call("Config.Export", {{"FILE", exported}});
    current = orv::client::countRows(orv::os::readRegularFile(exported, kMaxDocumentBytes));
  }
  if (command.dryRun) {
    std::cout << "Importing " << file << " would replace the configuration of " << store
              << " (rows in the store \u2192 rows in the file):\n"
              << orv::client::replacementReport(current, document)
              << "Nothing was changed (dry run).\n";
    return 0;
  }
  orv::client::StoreContent content = orv::client::contentOf(current);
  // Empty means no rows of its own: a store that holds just what a new one starts with is replaced
  // without a question.
  if (content.empty()) return importNow();
  const std::string what =
      store + " (" + counted(content.rows, "row") + " in " + counted(content.tables, "table") + ")";
  // A piped "y" does not count as consent; a script has to say --yes.
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << "orv5_cli: import would replace the configuration of " << what
              << "; without a terminal to confirm on, add --yes (--dry-run shows what it would "
                 "replace)\n";
    return 2;
  }
  if (!answeredYes("Replace the configuration of " + what + "?")) {
    std::cerr << "orv5_cli: nothing was imported\n";
    return 1;
  }
  return importNow();
}

// orv5_cli undo: says what the change was and what goes back, and asks on a terminal
// unless --yes.
int undoChange(orv::client::RpcClient& client, const Command& command, bool asJson) {
  const int64_t sequence = command.params.at("Sequence").as_int64();
  // Asks for a page of one change. The number that comes back is compared with the one wanted, so
  // that another change is never described or undone in its place.
  json::value page = client.call("Config.GetHistory", {{"Before", sequence}, {"Limit", 1}});
  // A reference into page, which must therefore live as long as rows is used.
  const json::array& rows = page.at("rows").as_array();
  if (rows.empty() || rows[0].at("Sequence").to_number<int64_t>() != sequence) {
    std::cerr << "orv5_cli: change " << sequence
              << " is not kept (orv5_cli history lists the changes that are)\n";
    return 1;
  }
  const std::string what = orv::client::describeChange(rows[0]);
  // A missing or non-numeric count is reported as 0 rows.
  const json::value* count = rows[0].as_object().if_contains("Rows");
  const int64_t n = count && count->is_number() ? count->to_number<int64_t>() : 0;
  // Left out with --json, where standard output is to hold nothing but the result.
  if (!asJson)
    std::cout << "Undoing " << what << " puts back " << counted(static_cast<size_t>(n), "row")
              << " as " << (n == 1 ? "it was" : "they were") << " before it.\n";
  // The result is the number of the new change that the undo itself makes. If undoing 7 answers
  // 12, the text says that "orv5_cli undo 12" redoes it.
  auto undoNow = [&] {
    json::value result = client.call(command.method, command.params);
    if (asJson)
      std::cout << json::serialize(result) << '\n';
    else
      std::cout << "Undone: change " << json::serialize(result) << " puts change " << sequence
                << " back (orv5_cli undo " << json::serialize(result) << " redoes it).\n";
    return 0;
  };
  if (command.confirmed) return undoNow();
  // As with import, only a terminal can answer the question; status 2 tells a script that --yes is
  // needed.
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << "orv5_cli: undo would put back " << what
              << "; without a terminal to confirm on, add --yes\n";
    return 2;
  }
  if (!answeredYes("Undo " + what + "?")) {
    std::cerr << "orv5_cli: nothing was undone\n";
    return 1;
  }
  return undoNow();
}

}  // namespace

// Reads the whole command line first, then connects, then sends. The exit status is 0 on success,
// 1 when no server can be used, a call fails or the user declines, and 2 when the command line or
// a call is refused before it is sent; watch returns a status of its own.
int main(int argc, char** argv) {
  std::optional<uint16_t> port;
  bool asJson = false;
  bool force = false;  // send calls the server does not declare
  struct Call {
    std::string method;
    json::object params;
  };
  // Starts with one empty call. The loop below fills calls.back(), and a "+" appends the next.
  std::vector<Call> calls(1);
  std::optional<Command> command;
  bool watching = false;
  try {
    int first = 1;  // the first word after the options
    // This pass only finds where the options end; the loop further down reads their values. --port
    // takes its number along: in "--port 8080 status" first becomes 3. A --port without a number
    // moves first past argc, so no word is looked at and the later loop reports it.
    while (first < argc &&
           (std::string(argv[first]) == "--json" || std::string(argv[first]) == "--force" ||
            std::string(argv[first]) == "--port"))
      first += std::string(argv[first]) == "--port" ? 2 : 1;
    if (first < argc) {
      std::vector<std::string> words(argv + first, argv + argc);
      // A command's words may carry --json too (orv5_cli status --json), as people type it.
      static const char* const kCommands[] = {"status", "history", "undo", "backup",
                                              "export", "import",  "watch"};
      if (std::find(std::begin(kCommands), std::end(kCommands), words[0]) != std::end(kCommands)) {
        const size_t before = words.size();
        // Done for command words only; after a function name, --json is an argument like the
        // others.
        std::erase(words, std::string("--json"));
        if (words.size() != before) asJson = true;
      }
      if (words.size() == 1 && words[0] == "watch")
        watching = true;
      else
        command = parseCommand(words);
    }
    // Cuts off the command's words, which are parsed already, so that the loop sees just the
    // options before them.
    if (command || watching) argc = first;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Taken anew for each word, because emplace_back may move the calls and leave older
      // references dangling.
      std::string& method = calls.back().method;
      json::object& params = calls.back().params;
      // The options count only before the first function name, hence the test on the number of
      // calls and the empty method.
      if (calls.size() == 1 && method.empty() && (a == "-h" || a == "--help")) {
        std::cout << kUsage;
        return 0;
      } else if (calls.size() == 1 && method.empty() && a == "--version") {
        std::cout << "orv5_cli " << orv::common::programVersion() << "\n";
        return 0;
      } else if (calls.size() == 1 && method.empty() && a == "--json") {
        asJson = true;
      } else if (calls.size() == 1 && method.empty() && a == "--force") {
        force = true;
      } else if (calls.size() == 1 && method.empty() && a == "--port") {
        if (++i >= argc) throw std::invalid_argument("--port needs a number from 1 to 65535");
        port = parsePort(argv[i]);
      } else if (method.empty() && a.size() > 1 && a[0] == '-') {
        throw std::invalid_argument("unknown option " + a + " (orv5_cli --help lists them)");
      } else if (a == "+") {
        if (method.empty()) throw std::invalid_argument("a + must follow a function name");
        // "F A=1 + G B=2" makes two calls. A "+" at the very end leaves an empty one, which is
        // answered with the usage text below.
        calls.emplace_back();
      } else if (method.empty()) {
        method = a;
      } else if (auto p = a.find(":="); p != std::string::npos && p < a.find('=')) {
        // The := must come before any other equals sign: "X:=1" is JSON, while "X=a:=b" is the
        // text "a:=b".
        params[a.substr(0, p)] = parseJsonArgument(a.substr(0, p), a.substr(p + 2));
      } else if (auto eq = a.find('='); eq != std::string::npos) {
        // The text runs from the first equals sign to the end and may be empty. A name given twice
        // keeps its last value.
        params[a.substr(0, eq)] = a.substr(eq + 1);
      } else {
        throw std::invalid_argument("parameter \"" + a + "\" is not NAME=text or NAME:=json");
      }
    }
    // The command takes the place of the one empty call, so the code below can treat it like a
    // function call.
    if (command) calls.back() = {command->method, command->params};
    if (watching) calls.back().method = "watch";
    if (calls.back().method.empty()) {
      // Called bare: the usage lines of the help, not the whole page.
      std::string_view help = kUsage;
      // The usage lines run from "Usage:" to the first blank line; the + 1 keeps the newline that
      // ends the last of them.
      const size_t from = help.find("Usage:");
      const size_t to = help.find("\n\n", from);
      std::cerr << help.substr(from, to - from + 1)
                << "Example: orv5_cli EM.Folders.LoadFolders; orv5_cli --help shows every "
                   "option and command.\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "orv5_cli: " << e.what() << "\n";
    return 2;
  }
  // Set for orv5_cli, it would look as if it chose the shared store: it does not.
  if (std::getenv("ORV5_CONFIG_DSN"))
    std::cerr << "orv5_cli: ORV5_CONFIG_DSN is read by orv5_srvr only (set it where the server "
                 "starts); orv5_cli ignores it\n";
  // The server the port block (or --port) names, checked to be ours before anything is sent.
  auto connect = [&port, fixedPort = port](bool quiet) -> std::unique_ptr<orv::client::RpcClient> {
    // With quiet the reason is dropped, and only the null pointer tells the caller that there is
    // no connection.
    auto refuse = [quiet](const std::string& why) {
      if (!quiet) std::cerr << "orv5_cli: " << why << "\n";
      return nullptr;
    };
    // Each attempt starts again from the value of --port, so a port taken from the block earlier
    // is not reused and the block is read afresh. port itself is shared with main(), whose error
    // message names it.
    port = fixedPort;
    bool fromBlock = !port;
    if (!port) {
      std::optional<std::string> why = noServerReason();
      if (why) return refuse("no running server found (" + *why + "); start orv5_srvr");
      port = orv::client::publishedPort();
    }
    if (std::optional<std::string> refusal = listenerProblem(*port, fromBlock))
      return refuse(*refusal);
    std::unique_ptr<orv::client::RpcClient> client;
    try {
      client = std::make_unique<orv::client::RpcClient>(*port);
    } catch (const boost::system::system_error& e) {
      return refuse("cannot connect to 127.0.0.1:" + std::to_string(*port) + " (" +
                    e.code().message() + ")");
    }
    // The listener may have changed hands since the check: the socket that accepted us
    // must be ours too.
    std::optional<uid_t> owner =
        orv::os::tcpSocketOwner({kLoopback, *port}, {kLoopback, client->localPort()});
    // The two addresses single out the server's end of this very connection. An owner that cannot
    // be found is refused like a foreign one.
    if (!owner || *owner != geteuid())
      return refuse("refused: the server on 127.0.0.1:" + std::to_string(*port) +
                    " does not belong to you; nothing was sent");
    return client;
  };
  // watchChanges gets the connecting function and not a connection, so the owner checks apply
  // whenever it connects through it.
  if (calls.size() == 1 && calls[0].method == "watch" && calls[0].params.empty())
    return orv::client::watchChanges(connect, asJson);
  try {
    std::unique_ptr<orv::client::RpcClient> connected = connect(false);
    if (!connected) return 1;
    orv::client::RpcClient& client = *connected;
    // These three have questions or output of their own and return here, ahead of the general
    // loop.
    if (command && command->method == "Config.Import")
      return importConfiguration(client, *command, asJson);
    if (command && command->method == "Config.Undo") return undoChange(client, *command, asJson);
    if (command && command->method == "Config.GetHistory") {
      json::value result = client.call(command->method, command->params);
      if (asJson)
        std::cout << json::serialize(result) << '\n';
      else
        orv::client::printHistory(result, std::cout);
      return 0;
    }
    // Commands send method names fixed in parseCommand(), and --force waives the check, so neither
    // asks for rpc.discover.
    if (!command && !force) {
      // Checked against what the server declares before the first call goes out, so that a
      // refused run has sent nothing.
      const orv::client::FunctionCatalog catalog(client.call("rpc.discover"));
      for (const Call& call : calls) {
        if (std::optional<std::string> problem = catalog.problem(call.method, call.params)) {
          std::cerr << "orv5_cli: " << *problem << "\n";
          return 2;
        }
      }
    }
    // The warnings for all calls come before the first call is sent, and they stop nothing.
    for (const Call& call : calls)
      if (std::optional<std::string> warning =
              orv::client::configTypeWarning(call.method, call.params))
        std::cerr << "orv5_cli: " << *warning << "\n";
    // The calls run in order over one connection. The first that throws ends the run, and those
    // before it have already been carried out.
    for (const Call& call : calls) {
      json::value result = client.call(call.method, call.params);
      // With several calls the method's name tells the results apart. Under --json it is left out,
      // and each result is one line of JSON.
      if (calls.size() > 1 && !asJson) std::cout << call.method << ": ";
      if (asJson) {
        std::cout << json::serialize(forJson(std::move(result))) << '\n';
      } else if (command && command->done.empty()) {
        printStatus(result);
      } else if (command) {
        std::cout << command->done << '\n';
      } else if (result.is_object() && result.as_object().contains("fields")) {
        // Starts the table on its own line, after the method's name.
        if (calls.size() > 1) std::cout << '\n';
        printDataset(result.as_object());
      } else {
        std::cout << json::serialize(result) << '\n';
      }
    }
    return 0;
  } catch (const orv::client::RpcError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const boost::system::system_error& e) {
    // port still holds what connect() last used, whether it came from --port or from the block.
    std::cerr << "orv5_cli: the server on 127.0.0.1:" << *port
              << " closed the connection or stopped answering (" << e.code().message() << ")\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "orv5_cli: " << e.what() << "\n";
    return 1;
  }
}
