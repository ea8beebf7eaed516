#include "datapump/engine/verify.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/ascii.h"
#include "datapump/connections/names.h"
#include "datapump/engine/batch_pipe.h"
#include "datapump/engine/pump_engine.h"
#include "datapump/engine/table_expansion.h"
#include "datapump/engine/verify_schema.h"
#include "datapump/engine/verify_values.h"
#include "datapump/engine/workers.h"

namespace orv::pump {

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step`; a failure names the side, its connection and the table, as a move's does.
template <typename Step>
auto onSide(const char* side, const Connection& connection, const std::string& table, Step step)
    -> decltype(step()) {
  try {
    return step();
  } catch (const PumpCancelled&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(whereItFailed(e.what(), side, connection.description(),
                                           isQuery(table) ? "a query" : "table \"" + table + "\""));
  }
}

std::uint64_t hashBytes(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 29);
}

// A row (or key) seen on one side and not yet on the other.
struct Pending {
  // Keyed: +1 seen in the source, -1 in the destination. Multiset: the source's count of
  // this row minus the destination's.
  std::int64_t count = 0;
  std::int64_t seq = 0;  // its read position, to list what is left in the order it was read
  std::string row;       // keyed: the row's compared values
};

// Node, hash slot and string headers of one entry, besides its bytes.
constexpr std::size_t kEntryOverhead = 120;

// The columns compared and how: source column i against destination column dst[i].
struct Layout {
  std::vector<std::size_t> src, dst;
  std::vector<std::string> names;
  std::vector<ValueRule> rules;
  std::vector<std::size_t> key;  // positions in the lists above; empty: a multiset
};

// Names a side in a failure: "(source: SQLite database "/x.db", table "t")".
struct SideName {
  const char* side;
  const Connection& connection;
  const std::string& table;
  [[noreturn]] void fail(const std::exception& e) const {
    throw std::runtime_error(whereItFailed(e.what(), side, connection.description(),
                                           isQuery(table) ? "a query" : "table \"" + table + "\""));
  }
};

class Comparison {
 public:
  Comparison(const Layout& layout, TableVerification& result, std::size_t pendingBytes,
             SideName source, SideName destination)
      : layout_(layout),
        result_(result),
        bound_(pendingBytes),
        sourceName_(source),
        destinationName_(destination) {}

  // One pass over both sides' rows whose key hash falls into share `pass` of `passes`.
  // False when the rows waiting for their other side outgrew the bound.
  bool run(RowReader& source, RowReader& destination, int passes, int pass,
           const std::atomic<bool>* cancel) {
    passes_ = static_cast<std::uint64_t>(passes);
    pass_ = static_cast<std::uint64_t>(pass);
    pending_.clear();
    bytes_ = 0;
    // Two batches a side: one being read, one being compared; with the move's four in all.
    BatchPipe sp(source.columns().size(), 2), dp(destination.columns().size(), 2);
    std::thread st([&] { sp.produce(source); });
    std::thread dt([&] { dp.produce(destination); });
    bool fits = true;
    try {
      fits = merge(sp, dp, cancel);
    } catch (...) {
      sp.cancel();
      dp.cancel();
      st.join();
      dt.join();
      throw;
    }
    sp.cancel();
    dp.cancel();
    st.join();
    dt.join();
    if (!fits) return false;
    listLeftOvers();
    return true;
  }

 private:
  // A side's place in its rows.
  struct Cursor {
    Cursor(BatchPipe& p, bool source) : pipe(p), fromSource(source) {}
    BatchPipe& pipe;
    bool fromSource;
    RowBatch* batch = nullptr;
    std::size_t row = 0;
    std::string values, key;  // the current row's, encoded
  };

  // Moves to the side's next row (the first when none is current yet); false at its end.
  bool advance(Cursor& c) {
    if (c.batch) ++c.row;
    while (!c.batch || c.row >= c.batch->rows()) {
      if (c.batch) c.pipe.release(c.batch);
      try {
        c.batch = c.pipe.pop();
      } catch (const std::exception& e) {
        c.batch = nullptr;
        (c.fromSource ? sourceName_ : destinationName_).fail(e);
      }
      c.row = 0;
      if (!c.batch) return false;
      batchArrived(*c.batch, c.fromSource);
    }
    return true;
  }

  // Encodes the current row; false when it belongs to another pass.
  bool encode(Cursor& c) {
    const auto& cols = c.fromSource ? layout_.src : layout_.dst;
    const Cell* cells = c.batch->row(c.row);
    c.values.clear();
    for (std::size_t i = 0; i < cols.size(); ++i)
      appendComparable(c.values, layout_.rules[i], *c.batch, cells[cols[i]]);
    if (!layout_.key.empty()) {
      c.key.clear();
      for (std::size_t k : layout_.key)
        appendComparable(c.key, layout_.rules[k], *c.batch, cells[cols[k]]);
    }
    return passes_ == 1 || hashBytes(id(c)) % passes_ == pass_;
  }

  // True when the two current rows hold the very same cells: equal under any rule, so that
  // the common case is decided without encoding either row. False says nothing.
  bool identical(const Cursor& s, const Cursor& d) const {
    const Cell* a = s.batch->row(s.row);
    const Cell* b = d.batch->row(d.row);
    for (std::size_t i = 0; i < layout_.src.size(); ++i) {
      const Cell& x = a[layout_.src[i]];
      const Cell& y = b[layout_.dst[i]];
      if (x.kind != y.kind) return false;
      switch (x.kind) {
        case ValueKind::Null:
          break;
        case ValueKind::Int:
        case ValueKind::Bool:
          if (x.i != y.i) return false;
          break;
        case ValueKind::Real:
          if (std::memcmp(&x.d, &y.d, sizeof x.d) != 0) return false;
          break;
        case ValueKind::Text:
        case ValueKind::Blob:
          if (s.batch->bytes(x) != d.batch->bytes(y)) return false;
          break;
      }
    }
    return true;
  }

  const std::string& id(const Cursor& c) const { return layout_.key.empty() ? c.values : c.key; }

  // Both sides in step: rows with the same key (or the same values) meet at once; only rows
  // out of step wait in the table for their other side.
  bool merge(BatchPipe& sp, BatchPipe& dp, const std::atomic<bool>* cancel) {
    Cursor s(sp, true), d(dp, false);
    bool hasS = advance(s), hasD = advance(d);
    bool inS = false, inD = false;  // the current row is encoded and in this pass
    std::size_t steps = 0;
    while (hasS || hasD) {
      if ((++steps & 1023) == 0 && cancel && cancel->load()) throw PumpCancelled();
      if (hasS && hasD && !inS && !inD && identical(s, d)) {
        ++seq_;
        hasS = advance(s);
        hasD = advance(d);
        continue;
      }
      if (hasS && !inS) {
        if (!(inS = encode(s))) {
          hasS = advance(s);
          continue;
        }
      }
      if (hasD && !inD) {
        if (!(inD = encode(d))) {
          hasD = advance(d);
          continue;
        }
      }
      if (hasS && hasD && id(s) == id(d)) {
        ++seq_;
        if (s.values != d.values) rowsDiffer(id(s), s.values, d.values);
      } else {
        if (hasS && !settle(s)) return false;
        if (hasD && !settle(d)) return false;
      }
      if (hasS) hasS = advance(s), inS = false;
      if (hasD) hasD = advance(d), inD = false;
    }
    return true;
  }

  void batchArrived(const RowBatch& batch, bool fromSource) {
    if (pass_ != 0) return;
    (fromSource ? result_.sourceRows : result_.destinationRows) +=
        static_cast<std::int64_t>(batch.rows());
    for (const auto& e : batch.readErrors) {
      (fromSource ? result_.missing : result_.extra) += 1;
      list(std::string(fromSource ? "Source" : "Destination") + " row " + std::to_string(e.row) +
           (e.key.empty() ? "" : " (" + e.key + ")") + " cannot be read: " + e.message);
    }
  }

  void rowsDiffer(const std::string& key, const std::string& source,
                  const std::string& destination) {
    ++result_.differing;
    if (listing()) list(rowName(key) + " differs: " + differences(source, destination));
  }

  // A row out of step: matched with its other side if that waits already, else it waits.
  bool settle(const Cursor& c) {
    const bool keyed = !layout_.key.empty();
    const std::string& key = id(c);
    const std::int64_t side = c.fromSource ? 1 : -1;
    ++seq_;
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      Pending p{side, seq_, keyed ? c.values : std::string()};
      bytes_ += key.size() + p.row.size() + kEntryOverhead;
      pending_.emplace(key, std::move(p));
      return bytes_ <= bound_;
    }
    if (!keyed) {
      it->second.count += side;
      if (it->second.count == 0) erase(it);
      return true;
    }
    if (it->second.count == side) {
      // A key twice on one side: only a destination without the source's key can do that.
      (c.fromSource ? result_.missing : result_.extra) += 1;
      list(rowName(key) +
           (c.fromSource ? " missing in the destination" : " extra in the destination") +
           " (its key is there twice): " + values(c.values));
      return true;
    }
    const std::string& source = c.fromSource ? c.values : it->second.row;
    const std::string& destination = c.fromSource ? it->second.row : c.values;
    if (source != destination) rowsDiffer(key, source, destination);
    erase(it);
    return true;
  }

  void erase(std::unordered_map<std::string, Pending>::iterator it) {
    bytes_ -= it->first.size() + it->second.row.size() + kEntryOverhead;
    pending_.erase(it);
  }

  // The rows only one side holds, in the order they were read.
  void listLeftOvers() {
    std::vector<std::pair<const std::string*, const Pending*>> left;
    left.reserve(pending_.size());
    for (const auto& [id, p] : pending_) left.emplace_back(&id, &p);
    std::sort(left.begin(), left.end(),
              [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
    const bool keyed = !layout_.key.empty();
    for (const auto& [id, p] : left) {
      const std::int64_t n = p->count > 0 ? p->count : -p->count;
      (p->count > 0 ? result_.missing : result_.extra) += n;
      if (!listing()) continue;
      const char* where =
          p->count > 0 ? " missing in the destination" : " extra in the destination";
      if (keyed)
        list(rowName(*id) + where + ": " + values(p->row));
      else
        list("Row (" + values(*id, false) + ")" + where +
             (n > 1 ? " (" + std::to_string(n) + " times)" : ""));
    }
    pending_.clear();
    bytes_ = 0;
  }

  bool listing() const { return listed_ < kMaxListedRows; }
  void list(std::string line) {
    if (listed_++ < kMaxListedRows) result_.lines.push_back(std::move(line));
  }

  // "Row with id=4" from an encoded key.
  std::string rowName(const std::string& key) const {
    std::string out = "Row with ";
    std::size_t at = 0;
    for (std::size_t i = 0; i < layout_.key.size(); ++i)
      out +=
          (i ? ", " : "") + layout_.names[layout_.key[i]] + "=" + describeComparable(key, at, true);
    return out;
  }

  // "id=4, name='x'" (or "4, 'x'") from an encoded row.
  std::string values(const std::string& row, bool named = true) const {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < layout_.names.size(); ++i)
      out += (i ? ", " : "") + (named ? layout_.names[i] + "=" : std::string()) +
             describeComparable(row, at, true);
    return out;
  }

  std::string differences(const std::string& a, const std::string& b) const {
    std::string out;
    std::size_t ia = 0, ib = 0;
    for (std::size_t i = 0; i < layout_.names.size(); ++i) {
      const std::size_t sa = ia, sb = ib;
      std::string va = describeComparable(a, ia, true);
      std::string vb = describeComparable(b, ib, true);
      if (a.compare(sa, ia - sa, b, sb, ib - sb) == 0) continue;
      out += (out.empty() ? "" : "; ") + std::string("column \"") + layout_.names[i] +
             "\": source " + va + ", destination " + vb;
    }
    return out;
  }

  const Layout& layout_;
  TableVerification& result_;
  const std::size_t bound_;
  const SideName sourceName_, destinationName_;
  std::uint64_t passes_ = 1, pass_ = 0;
  std::unordered_map<std::string, Pending> pending_;
  std::size_t bytes_ = 0;
  std::int64_t seq_ = 0, listed_ = 0;
};

// The key rows are matched by: the source's primary key, else a unique index over plain NOT
// NULL columns; positions among `source` columns. Empty when the source has neither or the
// destination lacks one of its columns.
std::vector<std::size_t> matchingKey(const std::vector<Column>& source, const TableSchema* schema,
                                     const std::vector<int>& match) {
  if (!schema) return {};
  std::vector<std::vector<std::string>> candidates;
  const bool hasPrimaryKey = !schema->primaryKey.empty();
  if (hasPrimaryKey) candidates.push_back(schema->primaryKey);
  for (const auto& ix : schema->indexes)
    if (ix.unique && ix.plain() && !ix.fullText && !ix.prefixed()) candidates.push_back(ix.columns);
  for (const auto& names : candidates) {
    std::vector<std::size_t> key;
    for (const auto& n : names)
      for (std::size_t c = 0; c < source.size(); ++c)
        if (source[c].name == n && match[c] >= 0 &&
            (source[c].notNull || (hasPrimaryKey && &names == &candidates.front())))
          key.push_back(c);
    if (key.size() == names.size() && !key.empty()) return key;
  }
  return {};
}

// True when the destination lists its tables and `table` is not among them.
bool destinationLacks(Connection& destination, const std::string& table) {
  const auto parts = splitQualifiedName(table);
  if (parts.empty()) return false;
  try {
    for (const auto& t : destination.listTables(parts.size() > 1 ? parts.front() : ""))
      if (common::ascii::iequals(t.name, parts.back())) return false;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::int64_t countRows(RowReader& reader, const Connection& connection, const std::string& name) {
  return onSide("source", connection, name, [&] {
    BatchPipe pipe(reader.columns().size(), 2);
    std::int64_t n = 0;
    std::thread t([&] { pipe.produce(reader); });
    try {
      while (RowBatch* b = pipe.pop()) {
        n += static_cast<std::int64_t>(b->rows());
        pipe.release(b);
      }
    } catch (...) {
      pipe.cancel();
      t.join();
      throw;
    }
    t.join();
    return n;
  });
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  return groupedCount(n) + " " + (n == 1 ? one : many);
}

std::string rowFigures(std::int64_t differing, std::int64_t missing, std::int64_t extra) {
  return plural(differing, "row differs", "rows differ") + ", " + groupedCount(missing) +
         " missing, " + groupedCount(extra) + " extra";
}

std::string schemaFigures(std::int64_t missing, std::int64_t differing) {
  std::string out;
  if (missing) out = plural(missing, "schema object missing", "schema objects missing");
  if (differing)
    out +=
        (out.empty() ? plural(differing, "schema object differs", "schema objects differ")
                     : ", " + groupedCount(differing) + (differing == 1 ? " differs" : " differ"));
  return out;
}

}  // namespace

std::string groupedCount(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (n < 0 ? "-" : "") + out;
}

std::string TableVerification::summary() const {
  if (databaseObjects)
    return "Verified the database's other objects: " +
           (schemaMissing || schemaDiffering
                ? schemaFigures(schemaMissing, schemaDiffering)
                : plural(sourceRows, "object identical", "objects identical"));
  std::string out = "Verified \"" + destinationName + "\": ";
  if (differing || missing || extra)
    out += rowFigures(differing, missing, extra);
  else
    out += groupedCount(sourceRows) + (sourceRows == 1 ? " row identical" : " rows identical");
  if (schemaMissing || schemaDiffering) out += "; " + schemaFigures(schemaMissing, schemaDiffering);
  return out;
}

std::string verificationTotals(const std::vector<TableVerification>& tables) {
  std::int64_t same = 0, rows = 0, differing = 0, missing = 0, extra = 0, sm = 0, sd = 0;
  std::int64_t n = 0;
  for (const auto& t : tables) {
    if (t.databaseObjects) {
      sm += t.schemaMissing;
      sd += t.schemaDiffering;
      continue;
    }
    ++n;
    same += t.identical() ? 1 : 0;
    rows += t.sourceRows;
    differing += t.differing;
    missing += t.missing;
    extra += t.extra;
    sm += t.schemaMissing;
    sd += t.schemaDiffering;
  }
  std::string out = "Verified " + plural(n, "table", "tables") + ", " +
                    plural(rows, "source row", "source rows") + ": " + groupedCount(same) +
                    " identical";
  if (same < n) {
    out += ", " + groupedCount(n - same) + " with differences (" +
           rowFigures(differing, missing, extra);
    if (sm || sd) out += "; " + schemaFigures(sm, sd);
    out += ")";
  } else if (sm || sd) {
    out += "; the database's other objects: " + schemaFigures(sm, sd);
  }
  return out;
}

std::string verificationReport(const std::vector<TableVerification>& tables, int exitStatus,
                               const std::string& error) {
  namespace json = boost::json;
  json::array list;
  json::object totals{{"tables", tables.size()}, {"identical", 0},      {"sourceRows", 0},
                      {"differing", 0},          {"missing", 0},        {"extra", 0},
                      {"schemaMissing", 0},      {"schemaDiffering", 0}};
  auto add = [&](const char* key, std::int64_t n) { totals[key] = totals[key].as_int64() + n; };
  json::object objects;
  std::int64_t tableCount = 0;
  for (const auto& t : tables) {
    json::array lines;
    for (const auto& l : t.lines) lines.emplace_back(l);
    if (t.databaseObjects) {
      objects = json::object{{"objects", t.sourceRows},
                             {"schemaMissing", t.schemaMissing},
                             {"schemaDiffering", t.schemaDiffering},
                             {"differences", std::move(lines)}};
      add("schemaMissing", t.schemaMissing);
      add("schemaDiffering", t.schemaDiffering);
      continue;
    }
    ++tableCount;
    list.push_back(json::object{{"source", t.sourceName},
                                {"destination", t.destinationName},
                                {"identical", t.identical()},
                                {"matchedBy", t.keyed ? "key" : "rows"},
                                {"sourceRows", t.sourceRows},
                                {"destinationRows", t.destinationRows},
                                {"differing", t.differing},
                                {"missing", t.missing},
                                {"extra", t.extra},
                                {"schemaMissing", t.schemaMissing},
                                {"schemaDiffering", t.schemaDiffering},
                                {"differences", std::move(lines)},
                                {"passes", t.passes},
                                {"seconds", t.seconds}});
    add("identical", t.identical() ? 1 : 0);
    add("sourceRows", t.sourceRows);
    add("differing", t.differing);
    add("missing", t.missing);
    add("extra", t.extra);
    add("schemaMissing", t.schemaMissing);
    add("schemaDiffering", t.schemaDiffering);
  }
  totals["tables"] = tableCount;
  json::object report{{"command", "verify"},
                      {"tables", std::move(list)},
                      {"totals", std::move(totals)},
                      {"exitStatus", exitStatus}};
  if (!objects.empty()) report["databaseObjects"] = std::move(objects);
  if (!error.empty()) report["error"] = error;
  return json::serialize(report) + "\n";
}

std::string projectDestinationTable(const PumpProject& project, const std::string& sourceTable) {
  for (const auto& t : project.transfers) {
    if (isQuery(t->sourceName)) continue;
    auto parts = splitQualifiedName(t->sourceName);
    if (!parts.empty() && common::ascii::iequals(parts.back(), sourceTable))
      return t->destinationName;
  }
  return {};
}

TableVerification verifyTransfer(
    Connection& source, Connection& destination, const PumpTransfer& transfer, VerifyParts parts,
    const std::function<std::string(const std::string&)>& destinationTable,
    const std::atomic<bool>* cancel, std::size_t pendingBytes) {
  const auto started = Clock::now();
  TableVerification result;
  result.sourceName = transfer.sourceName;
  result.destinationName = transfer.destinationName;
  const std::string& from = transfer.sourceName;
  const std::string& to = transfer.destinationName;
  const ReadOptions options{transfer.ownRowsOnly};
  auto openSource = [&] {
    return onSide("source", source, from, [&] { return source.openReader(from, options); });
  };
  auto openDestination = [&] {
    return onSide("destination", destination, to,
                  [&] { return destination.openReader(to, options); });
  };
  std::unique_ptr<RowReader> sr = openSource();
  std::unique_ptr<RowReader> dr;
  try {
    dr = openDestination();
  } catch (const std::exception&) {
    // A destination table that is not there is the largest difference, not an error.
    if (!destinationLacks(destination, to)) throw;
    result.schemaMissing = 1;
    result.lines.push_back("Schema: table \"" + to + "\": missing in the destination");
    if (parts.rows) result.missing = result.sourceRows = countRows(*sr, source, from);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
  }
  const std::vector<Column> sc = sr->columns(), dc = dr->columns();
  const std::vector<int> match = matchColumnsByName(sc, dc);

  if (parts.schema) {
    const SchemaSide s{&sc, sr->schema(), source.capabilities().dialect};
    const SchemaSide d{&dc, dr->schema(), destination.capabilities().dialect};
    for (auto& diff : compareSchemas(s, d, destinationTable)) {
      (diff.missing ? result.schemaMissing : result.schemaDiffering) += 1;
      result.lines.push_back("Schema: " + diff.text);
    }
  }
  if (!parts.rows) {
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
  }

  // A column the destination computes itself took none of the source's values.
  Layout layout;
  const bool sourceText = source.capabilities().dialect == SqlDialect::None;
  const bool destinationText = destination.capabilities().dialect == SqlDialect::None;
  std::vector<std::size_t> position(sc.size(), SIZE_MAX);
  for (std::size_t c = 0; c < sc.size(); ++c) {
    if (match[c] < 0) continue;
    const Column& d = dc[static_cast<std::size_t>(match[c])];
    if (!d.generated.empty() && sc[c].generated.empty()) continue;
    position[c] = layout.src.size();
    layout.src.push_back(c);
    layout.dst.push_back(static_cast<std::size_t>(match[c]));
    layout.names.push_back(sc[c].name);
    layout.rules.push_back(valueRule(sc[c], sourceText, d, destinationText));
  }
  if (layout.src.empty())
    throw std::runtime_error("\"" + to + "\" has none of the source's columns");
  for (std::size_t c : matchingKey(sc, sr->schema(), match)) {
    if (position[c] == SIZE_MAX) {
      layout.key.clear();
      break;
    }
    layout.key.push_back(position[c]);
  }
  result.keyed = !layout.key.empty();

  // First in the order the sides read fastest (after a move, the destination holds the rows
  // in the order they were read); should the rows not meet that way, in key order; should
  // they still not, in passes.
  bool keyOrder = false;
  int reads = 0;
  for (int passes = 1;;) {
    TableVerification attempt = result;
    Comparison comparison(layout, attempt, pendingBytes, SideName{"source", source, from},
                          SideName{"destination", destination, to});
    bool fits = true;
    for (int pass = 0; pass < passes && fits; ++pass) {
      if (!sr) sr = openSource();
      if (!dr) dr = openDestination();
      if (keyOrder) {
        sr->readInKeyOrder({});
        dr->readInKeyOrder({});
      }
      ++reads;
      fits = comparison.run(*sr, *dr, passes, pass, cancel);
      sr.reset();
      dr.reset();
    }
    if (fits) {
      result = std::move(attempt);
      result.passes = reads;
      break;
    }
    if (result.keyed && !keyOrder)
      keyOrder = true;
    else if (passes < 4096)
      passes *= 8;
    else
      throw std::runtime_error("\"" + to + "\": the two sides' rows do not meet in any order");
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

std::vector<TableVerification> verifyProject(
    Connection& source, Connection& destination, PumpProject& project, int parallel,
    const std::atomic<bool>* cancel, const std::function<void(const std::string&)>& onLog,
    const std::function<void(const TableVerification&)>& onTable) {
  std::mutex outputMutex;
  std::vector<std::int64_t> sizes;
  std::vector<DatabaseObject> objects;
  for (auto& line : expandAllTables(project, source, sizes, &objects)) onLog(line);
  const std::size_t n = project.transfers.size();
  std::vector<TableVerification> results(n);
  const std::size_t workers =
      std::clamp<std::size_t>(static_cast<std::size_t>(parallel), 1, std::max<std::size_t>(n, 1));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (workers > 1) order = startOrder(sizes);

  std::vector<std::unique_ptr<Connection>> own;
  std::vector<std::pair<Connection*, Connection*>> pairs{{&source, &destination}};
  for (std::size_t w = 1; w < workers; ++w) {
    auto s = source.newLike();
    auto d = destination.newLike();
    try {
      s->connect();
    } catch (const std::exception& e) {
      throw std::runtime_error(whereItFailed(e.what(), "source", s->description()));
    }
    try {
      d->connect();
    } catch (const std::exception& e) {
      throw std::runtime_error(whereItFailed(e.what(), "destination", d->description()));
    }
    pairs.emplace_back(s.get(), d.get());
    own.push_back(std::move(s));
    own.push_back(std::move(d));
  }
  auto mapTable = [&](const std::string& t) { return projectDestinationTable(project, t); };
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  auto work = [&](std::size_t w) {
    try {
      for (std::size_t i; !failed && (i = next++) < order.size();) {
        const PumpTransfer& t = *project.transfers[order[i]];
        TableVerification r =
            verifyTransfer(*pairs[w].first, *pairs[w].second, t, {}, mapTable, cancel);
        std::lock_guard lock(outputMutex);
        results[order[i]] = std::move(r);
        onTable(results[order[i]]);
      }
    } catch (...) {
      std::lock_guard lock(outputMutex);
      if (!first) first = std::current_exception();
      failed = true;
    }
  };
  runWorkers(workers, work);
  if (first) std::rethrow_exception(first);
  if (!objects.empty()) {
    // The objects a whole-database move makes around its tables, in the destination's
    // default schema as the move makes them.
    TableVerification o;
    o.databaseObjects = true;
    o.sourceRows = static_cast<std::int64_t>(objects.size());
    std::vector<DatabaseObject> there;
    try {
      there = destination.listObjects("");
    } catch (const std::exception& e) {
      throw std::runtime_error(whereItFailed(e.what(), "destination", destination.description()));
    }
    for (auto& diff : compareObjects(objects, source.capabilities().dialect, there,
                                     destination.capabilities().dialect)) {
      (diff.missing ? o.schemaMissing : o.schemaDiffering) += 1;
      o.lines.push_back("Schema: " + diff.text);
    }
    onTable(o);
    results.push_back(std::move(o));
  }
  return results;
}

}  // namespace orv::pump
