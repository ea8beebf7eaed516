// Config.Export's document, written a piece at a time from either engine.
#include <string>

#include "common/text_codecs.h"
#include "rpc/value.h"
#include "server/config_document.h"
#include "server/config_tables.h"

namespace orv::server {

using namespace format;

namespace {

void writeText(std::string& out, std::string_view text) {
  if (common::codec::isValidUtf8(text)) return rpc::writeJsonString(out, text);
  // Bytes that are no UTF-8 text still travel exactly (an import refuses them, naming
  // where they are, rather than storing what the functions would never store).
  out += "{\"base64\":\"";
  common::codec::appendBase64(out, text);
  out += "\"}";
}

// The document goes out in pieces of about this size, so that it is never held whole.
constexpr size_t kWriteChunk = 1u << 20;
// PostgreSQL's driver holds a statement's whole result: a table is read in slices.
constexpr int kFetchRows = 10000;

// Calls `f` for every row of `sql`, in its order, holding a slice of the rows at a time.
template <typename F>
void forEachRow(storage::Database& db, const std::string& sql, F&& f) {
  if (db.dialect() == storage::Dialect::SQLite) {
    auto rows = db.query(sql);
    while (rows->next()) f(*rows);
    return;
  }
  db.execute("DECLARE orv5_export NO SCROLL CURSOR FOR " + sql);
  for (bool more = true; more;) {
    more = false;
    auto rows = db.query("FETCH " + std::to_string(kFetchRows) + " FROM orv5_export");
    while (rows->next()) {
      more = true;
      f(*rows);
    }
  }
  db.execute("CLOSE orv5_export");
}

}  // namespace

void exportConfiguration(storage::Database& db, const DocumentOrigin& origin,
                         const std::function<void(std::string_view)>& write) {
  checkCatalog(db);
  const bool pg = db.dialect() == storage::Dialect::PostgreSQL;
  int64_t version = 0;
  {
    auto rows = db.query("SELECT ConfigValue FROM Config WHERE ConfigID = 'DB_VERSION'");
    if (rows->next()) version = rows->getInt(0);
  }
  std::string out = "{\"format\":\"";
  out += kFormatName;
  out += "\",\"formatVersion\":" + std::to_string(kFormatVersion);
  out += ",\"schemaVersion\":" + std::to_string(version) + ",\"source\":";
  rpc::writeJsonString(out, origin.configType);
  out += ",\"writtenBy\":";
  rpc::writeJsonString(out, origin.serverVersion);
  out += ",\n\"tables\":[";
  bool firstTable = true;
  for (const TableDef& t : tableDefs()) {
    out += firstTable ? "\n" : ",\n";
    firstTable = false;
    std::string sql = "SELECT ";
    out += "{\"name\":\"" + std::string(t.name) + "\",\"columns\":[";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) {
        sql += ", ";
        out += ',';
      }
      sql += t.columns[i].name;
      out += "\"" + std::string(t.columns[i].name) + "\"";
    }
    sql += " FROM " + std::string(t.name) + " ORDER BY ";
    for (size_t i = 0; i < t.key.size(); ++i) {
      if (i) sql += ", ";
      sql += t.key[i];
      // Byte order on both engines, so that both write the same document.
      if (pg && kindOf(t, t.key[i]) == Kind::Text) sql += " COLLATE \"C\"";
    }
    out += "],\"rows\":[";
    bool firstRow = true;
    forEachRow(db, sql, [&](storage::Rows& rows) {
      out += firstRow ? "\n[" : ",\n[";
      firstRow = false;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) out += ',';
        int c = static_cast<int>(i);
        if (rows.isNull(c))
          out += "null";
        else if (t.columns[i].kind == Kind::Integer)
          out += std::to_string(rows.getInt(c));
        else
          writeText(out, rows.getText(c));
      }
      out += ']';
      if (out.size() >= kWriteChunk) {
        write(out);
        out.clear();
      }
    });
    out += "]}";
  }
  out += "\n]}\n";
  write(out);
}

}  // namespace orv::server
