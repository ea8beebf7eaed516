/*
 * Resolves libpq's functions at run time into one table, which the code here reaches through pq(),
 * and builds connecting and error reporting on it. The connection string form of connect()
 * collects the passwords, then hands over to the settings form, which opens the connection and
 * masks them in the text of a failure. Messages are brought onto one line by oneLine() on their
 * way to an exception or the log.
 */
#include "storage/libpq.h"

#include <dlfcn.h>

#include <cstdlib>

#include "common/log.h"
#include "storage/error.h"

namespace orv::storage::pg {
namespace {

constexpr const char* kLibPq = "libpq.so.5";

Api load() {
  // Never closed: the process keeps the library for its lifetime.
  void* handle = dlopen(kLibPq, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw StorageError(std::string("Cannot load the PostgreSQL client library: ") + dlerror());
  // Each listed name serves as both the member and the symbol looked up, so one missing function
  // fails the whole load.
  Api api;
#define ORV5_RESOLVE(name)                                              \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!api.name)                                                        \
    throw StorageError(std::string("The PostgreSQL client library lacks " #name ": ") + kLibPq);
  ORV5_LIBPQ_FUNCTIONS(ORV5_RESOLVE)
#undef ORV5_RESOLVE
  return api;
}

}  // namespace

const Api& pq() {
  // Initialised once, even with several threads arriving together; when load() throws, the static
  // stays uninitialised and the next call loads again.
  static const Api api = load();
  return api;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      // A blank is added only after a non-blank, which drops leading ones and shrinks runs:
      // "a\n\tb" becomes "a b".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string errorText(PGconn* conn, const PGresult* res) {
  if (const char* primary = res ? pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      primary && *primary) {
    std::string msg = primary;
    if (const char* detail = pq().PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
      msg += std::string(" (") + detail + ")";
    return msg;
  }
  std::string msg = conn ? oneLine(pq().PQerrorMessage(conn)) : std::string();
  return msg.empty() ? "lost the connection to the database server" : msg;
}

std::string givenAddress(PGconn* conn) {
  if (!conn) return {};
  auto text = [](const char* v) { return std::string(v && *v ? v : "(default)"); };
  return "host=" + text(pq().PQhost(conn)) + " port=" + text(pq().PQport(conn)) +
         " dbname=" + text(pq().PQdb(conn));
}

void logNotices(PGconn* conn) {
  pq().PQsetNoticeReceiver(
      conn,
      [](void*, const PGresult* res) {
        // The untranslated severity, so the comparison below holds whatever language the server's
        // messages are in.
        const char* severity = pq().PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
        std::string_view level = severity ? severity : "WARNING";
        std::string text = "PostgreSQL: " + oneLine(pq().PQresultErrorMessage(res));
        if (level == "NOTICE" || level == "INFO" || level == "LOG" || level == "DEBUG")
          common::log::detail(text);
        else
          common::log::line(text);
      },
      nullptr);
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // Stepping over the three stars keeps a secret such as "*" from matching its own replacement
    // forever.
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3)
      text.replace(at, secret.size(), "***");
  }
  return text;
}

Connection connect(const Settings& settings, bool expandDbname,
                   const std::vector<std::string>& secrets) {
  std::vector<const char*> keys, values;
  std::vector<std::string> masked = secrets;
  // The arrays only borrow the strings, which settings keeps alive through the call.
  for (const auto& [key, value] : settings) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
    if (key == "password") masked.push_back(value);
  }
  // libpq finds the end of both arrays by a null pointer.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Connection conn(pq().PQconnectdbParams(keys.data(), values.data(), expandDbname ? 1 : 0));
  if (!conn) throw StorageError("Out of memory connecting to PostgreSQL");
  // A failed attempt still yields a handle: it holds the message, and its owner frees it as the
  // exception leaves.
  if (pq().PQstatus(conn.get()) != CONNECTION_OK)
    throw StorageError(withoutSecrets(errorText(conn.get(), nullptr), masked));
  return conn;
}

Connection connect(const std::string& conninfo, const Settings& extra) {
  // A password inside the string is masked in any message, like one given on its own.
  std::vector<std::string> secrets;
  if (PQconninfoOption* options = pq().PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (o->val && std::string_view(o->keyword) == "password") secrets.push_back(o->val);
    pq().PQconninfoFree(options);
  }
  // The string goes first because libpq lets later keywords override what it expands from dbname:
  // "host=a" with an extra host=b connects to b.
  Settings settings{{"dbname", conninfo}};
  settings.insert(settings.end(), extra.begin(), extra.end());
  return connect(settings, true, secrets);
}

bool setsKeyword(const std::string& conninfo, std::string_view keyword) {
  bool set = false;
  if (PQconninfoOption* options = pq().PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (keyword == o->keyword) {
        set = o->val != nullptr;
        // Parsing fills in no defaults, so a null value means the string lacks the keyword; the
        // variable then counts even when it is empty.
        if (!set && o->envvar) set = std::getenv(o->envvar) != nullptr;
      }
    pq().PQconninfoFree(options);
  }
  return set;
}

}  // namespace orv::storage::pg
