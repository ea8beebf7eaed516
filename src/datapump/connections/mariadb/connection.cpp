// MariaDB (and MySQL) connections through the MariaDB client library (src/storage). Sources
// are read by mariadb_reader, destinations loaded by mariadb_writer.
//
// Every session runs in strict mode (a value is refused, never clipped), with ANSI_QUOTES
// (names are quoted as in the other databases) and NO_AUTO_VALUE_ON_ZERO (a 0 in an
// auto_increment column stays 0), and in the time zone +00:00: timestamps are read and
// written in UTC.

#include "datapump/connections/connection.h"

#include <cstdlib>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/engine_connection.h"
#include "datapump/connections/mariadb/reader.h"
#include "datapump/connections/mariadb/schema.h"
#include "datapump/connections/mariadb/sql.h"
#include "datapump/connections/mariadb/writer.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {
namespace {

// Replaces the session's whole mode instead of adding to the server's default. The text is placed
// between single quotes in connect, so it must not contain one.
constexpr const char* kSqlMode =
    "STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO,ANSI_QUOTES";

// The base class keeps the handle and calls reader, writer and unopened here; the other operations
// get the handle through open(), which throws before connect has succeeded. foreignKeys_ spans
// several calls: this class adds nothing to it itself but hands it to the writers it opens, and
// addForeignKeys works through it afterwards.
class MariaConnection : public EngineConnection<MariaConnection, storage::mariadb::Handle> {
 public:
  MariaConnection()
      : EngineConnection(
            {.dialect = SqlDialect::MariaDB, .highestKey = true, .prefixIndexes = true}) {}
  // Built from the settings alone, so it also works before connecting. It ends up in error
  // messages and leaves the password out.
  std::string description() const override {
    std::string socket = setting("socket");
    std::string d = "MariaDB database \"" + settings_.database + "\" on ";
    if (!settings_.host.empty()) {
      d += settings_.host;
      if (!setting("port").empty()) d += ":" + setting("port");
    } else {
      d += socket.empty() ? "the local socket" : "socket " + socket;
    }
    if (!settings_.userName.empty()) d += " as \"" + settings_.userName + "\"";
    return d;
  }

  // Does nothing when already connected. The new handle stays in a local variable until every step
  // has passed, so an exception frees it and the connection still counts as not open.
  void connect() override {
    if (handle_) return;
    storage::mariadb::Handle handle = storage::mariadb::init();
    MYSQL* c = handle.get();
    std::string charset =
        setting("charset").empty() ? "utf8mb4" : common::ascii::lower(setting("charset"));
    // Values travel as UTF-8 text through the pump.
    if (charset != "utf8mb4" && charset != "utf8mb3" && charset != "utf8")
      throw std::runtime_error("charset \"" + charset +
                               "\" is not supported: the pump carries text as UTF-8 "
                               "(use utf8mb4, the default)");
    // These options take effect when the connection is made, so they have to be set before the
    // connect call.
    mysql_options(c, MYSQL_SET_CHARSET_NAME, charset.c_str());
    unsigned timeout = 10;
    mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    my_bool on = 1;
    mysql_options(c, MYSQL_OPT_LOCAL_INFILE, &on);
    // Without a password the client library's option files may give one.
    if (settings_.password.empty()) mysql_options(c, MYSQL_READ_DEFAULT_GROUP, "client");
    // The client library's TLS switch only offers TLS: REQUIRED is checked after connecting,
    // and only a verified certificate makes the library insist by itself.
    std::string ssl = common::ascii::upper(setting("ssl_mode"));
    // The value is compared in upper case, so "required" passes too. An empty value or DISABLED
    // sets no TLS option here, and a misspelt one is refused instead of being taken as no TLS.
    if (ssl == "PREFERRED" || ssl == "REQUIRED" || ssl == "VERIFY_CA" || ssl == "VERIFY_IDENTITY") {
      mysql_ssl_set(c, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (ssl == "VERIFY_CA" || ssl == "VERIFY_IDENTITY")
        mysql_options(c, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    } else if (!ssl.empty() && ssl != "DISABLED") {
      throw std::runtime_error("ssl_mode \"" + setting("ssl_mode") +
                               "\" is not one of DISABLED, PREFERRED, REQUIRED, VERIFY_CA, "
                               "VERIFY_IDENTITY");
    }
    // Port 0 leaves the choice to the client library's default.
    unsigned port = 0;
    if (const std::string portText = setting("port"); !portText.empty()) {
      char* end = nullptr;
      long p = std::strtol(portText.c_str(), &end, 10);
      // A character left at `end` means the text is not wholly a number, as in "3306x" or "abc". A
      // number too big for a long comes back as the largest long and fails the range test.
      if (*end || p <= 0 || p > 65535)
        throw std::runtime_error("port \"" + portText + "\" is not a port number");
      port = static_cast<unsigned>(p);
    }
    storage::mariadb::connect(c,
                              {settings_.host, settings_.userName, settings_.password,
                               settings_.database, setting("socket"), port},
                              CLIENT_LOCAL_FILES);
    // A null cipher means that the session is not encrypted.
    if (ssl == "REQUIRED" && !mysql_get_ssl_cipher(c))
      throw std::runtime_error("ssl_mode REQUIRED: the server does not offer TLS");
    // An option file must not change the character set the values travel in.
    if (mysql_set_character_set(c, charset.c_str()) != 0) throw std::runtime_error(errorText(c));
    // With autocommit off, changes wait for a commit. The network timeouts are in seconds, an hour
    // each, so that the server does not drop a session whose other side pauses for long. The two
    // checks are switched on explicitly so that a server default cannot turn them off.
    exec(c, std::string("SET SESSION sql_mode = '") + kSqlMode +
                "', time_zone = '+00:00', autocommit = 0, net_write_timeout = 3600, "
                "net_read_timeout = 3600, unique_checks = 1, foreign_key_checks = 1");
    handle_ = std::move(handle);
  }

  std::unique_ptr<RowReader> reader(MYSQL* c, const std::string& sourceName, bool unquoted,
                                    const ReadOptions& /*options*/) {
    return openMariaReader(c, sourceName, unquoted);
  }

  std::unique_ptr<RowWriter> writer(MYSQL* c, const std::string& tableName,
                                    const std::vector<Column>& sourceColumns,
                                    const WriteOptions& options, bool unquoted) {
    // The list of pending keys goes along with each writer, because they are added later, through
    // addForeignKeys.
    return openMariaWriter(c, tableName, sourceColumns, options, unquoted, foreignKeys_);
  }

  // newLike copies the settings into this new object but not foreignKeys_. Keys gathered through a
  // copy's writers therefore belong to that copy, and addForeignKeys has to be called on it.
  std::unique_ptr<MariaConnection> unopened() const { return std::make_unique<MariaConnection>(); }

  std::vector<TableRef> listTables(const std::string& schema) override {
    MYSQL* c = open();
    // `db` is a piece of SQL, either a call or a quoted literal. With no database chosen
    // DATABASE() is NULL, which equals nothing, so the query below finds no schema and the first
    // message is given.
    std::string db = schema.empty() ? "DATABASE()" : literal(c, schema);
    Rows exists =
        query(c, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + db);
    if (exists.rows.empty())
      throw std::runtime_error(
          schema.empty()
              ? "The tables of " + description() + " cannot be listed: no database is chosen"
              : "Schema \"" + schema + "\" does not exist in " + description());
    Rows tables = query(c,
                        "SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES "
                        "WHERE TABLE_SCHEMA = " +
                            db + " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
    // Keys that point into another schema are left out. DISTINCT folds several keys between the
    // same two tables into one reference, and a table that refers to itself lists its own name.
    Rows refs = query(c,
                      "SELECT DISTINCT TABLE_NAME, REFERENCED_TABLE_NAME FROM "
                      "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = " +
                          db + " AND UNIQUE_CONSTRAINT_SCHEMA = CONSTRAINT_SCHEMA");
    std::vector<TableRef> out;
    for (std::size_t r = 0; r < tables.rows.size(); ++r) {
      // TABLE_ROWS is an estimate for InnoDB, so 0 does not prove a table empty. "1500" gives
      // 1500, while "0" and NULL both give -1.
      std::int64_t size = tables.nulls[r][1] ? -1 : std::atoll(tables.rows[r][1].c_str());
      out.push_back({tables.rows[r][0], {}, size > 0 ? size : -1, false, ""});
      for (const auto& ref : refs.rows)
        if (ref[0] == out.back().name) out.back().references.push_back(ref[1]);
    }
    return out;
  }

  // Views and triggers as SHOW CREATE writes them, without the source database's name before
  // the names of its tables (the destination's own are meant); a trigger with the sql_mode
  // it was written under.
  std::vector<DatabaseObject> listObjects(const std::string& schema) override {
    MYSQL* c = open();
    std::string db = schema.empty() ? "DATABASE()" : literal(c, schema);
    // Asks the server for the name itself, since `db` may be the call DATABASE() and the text
    // edits below need the real name.
    Rows name = query(c, "SELECT " + db);
    const std::string dbName = name.rows.empty() ? "" : name.rows[0][0];
    // Removes the database name in both quoting styles: for a database shop, "shop"."orders"
    // becomes "orders". The search repeats until no match is left, and the test for an empty name
    // keeps it from looking for a pair of bare quotes.
    auto local = [&](std::string sql) {
      for (const std::string& q : {"\"" + dbName + "\".", "`" + dbName + "`."})
        for (std::size_t at; !dbName.empty() && (at = sql.find(q)) != std::string::npos;)
          sql.erase(at, q.size());
      return sql;
    };
    const std::string prefix = quoteIdent(dbName) + ".";
    std::vector<DatabaseObject> out;
    Rows views =
        query(c, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + db +
                     " ORDER BY TABLE_NAME");
    // One the source will not show (its definer's privileges) is left out by its name.
    for (const auto& v : views.rows) try {
        // The try block is the loop's body, so a failure costs one view and not the list. The
        // second column holds the statement; at() throws if it is missing, which is caught in the
        // same way.
        Rows show = query(c, "SHOW CREATE VIEW " + prefix + quoteIdent(v[0]));
        out.push_back({"view", v[0], "", {local(show.rows.at(0).at(1))}, ""});
      } catch (const std::exception& e) {
        out.push_back(
            {"view", v[0], "", {}, std::string("the source cannot show it: ") + e.what()});
      }
    // Triggers for the same table and event fire in the order they were created unless told
    // otherwise, so they are listed in that order for creating them again.
    Rows triggers =
        query(c,
              "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS "
              "WHERE TRIGGER_SCHEMA = " +
                  db + " ORDER BY CREATED, ACTION_ORDER");
    for (const auto& t : triggers.rows) try {
        Rows show = query(c, "SHOW CREATE TRIGGER " + prefix + quoteIdent(t[0]));
        // Column 1 is the trigger's sql_mode and column 2 its statement. The mode has to be set
        // first, because it decides how the statement is parsed and is stored with the trigger.
        const auto& row = show.rows.at(0);
        out.push_back({"trigger",
                       t[0],
                       t[1],
                       {"SET SESSION sql_mode = " + literal(c, row.at(1)), local(row.at(2))},
                       ""});
      } catch (const std::exception& e) {
        out.push_back(
            {"trigger", t[0], t[1], {}, std::string("the source cannot show it: ") + e.what()});
      }
    return out;
  }

  // Returns false with `why` when the server refuses one of the object's statements; failures of
  // the queries around them are thrown.
  bool createObject(const DatabaseObject& object, std::string& why) override {
    MYSQL* c = open();
    // One made by an earlier run of the project is left as it is.
    const bool view = object.kind == "view";
    // The look-up goes by name within the current database and does not compare definitions.
    Rows there =
        query(c, std::string("SELECT 1 FROM information_schema.") +
                     (view ? "VIEWS WHERE TABLE_SCHEMA" : "TRIGGERS WHERE TRIGGER_SCHEMA") +
                     " = DATABASE() AND " + (view ? "TABLE_NAME" : "TRIGGER_NAME") + " = " +
                     literal(c, object.name));
    if (!there.rows.empty()) return true;
    // The object's own statements may change sql_mode, so the session's mode is kept in a user
    // variable. The loop breaks on failure instead of returning, so that the mode is put back
    // either way.
    exec(c, "SET @orv5_sql_mode = @@SESSION.sql_mode");
    bool made = true;
    for (const auto& sql : object.sql)
      if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
        // The message has to be read now, as the next statement on this handle replaces it.
        why = errorText(c);
        made = false;
        break;
      }
    exec(c, "SET SESSION sql_mode = @orv5_sql_mode");
    return made;
  }

  // Returns false, with `key` untouched, when the table is missing or the query gives no row.
  // Otherwise `key` gets one integer per result column, so a top row of 7 and 42 gives {7, 42}.
  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override {
    MYSQL* c = open();
    if (!tableExists(c, tableName)) return false;
    Rows top = query(c, highestKeySql(qualifiedName(tableName, noObjectDelimiter()), columns));
    if (top.rows.empty()) return false;
    key.clear();
    for (std::size_t i = 0; i < top.rows[0].size(); ++i) {
      std::int64_t v;
      // A NULL or a value that is not a 64-bit integer is an error and not a false result, which
      // would look the same as an empty table.
      if (top.nulls[0][i] || !parseInt64(top.rows[0][i], v))
        throw std::runtime_error(
            "Destination table \"" + tableName + "\" has a key column \"" + columns[i] +
            "\" that is not an integer; the rows already there cannot be skipped");
      key.push_back(v);
    }
    return true;
  }

  // With no keys pending it returns before open(), so it does not throw on a closed connection in
  // that case.
  std::vector<std::string> addForeignKeys() override {
    if (foreignKeys_.empty()) return {};
    return addPendingKeys(open(), foreignKeys_);
  }

 private:
  // Callers take an empty result to mean that the setting was not given.
  std::string setting(std::string_view key) const { return settings_.keywords.value(key); }

  std::vector<PendingKey> foreignKeys_;
};

}  // namespace

// The connection comes back unopened: its settings have to be filled in before connect is called.
std::unique_ptr<Connection> makeMariaConnection() {
  return std::make_unique<MariaConnection>();
}

}  // namespace orv::pump
