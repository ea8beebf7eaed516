#include "datapump/engine/pump_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/ascii.h"
#include "datapump/connections/names.h"
#include "datapump/engine/batch_pipe.h"
#include "datapump/engine/table_expansion.h"
#include "datapump/engine/verify.h"
#include "datapump/engine/verify_schema.h"
#include "datapump/engine/workers.h"

namespace orv::pump {

namespace {

using Clock = std::chrono::steady_clock;

// Row errors named one by one; past this only their count grows, so that a source full
// of bad rows cannot fill memory with messages.
constexpr std::int64_t kMaxListedErrors = 1000;
class ErrorCounter : public RowErrorSink {
 public:
  explicit ErrorCounter(PumpTransfer& transfer) : transfer_(transfer) {}

  void rowRejected(std::int64_t row, std::string_view key, std::string_view message) override {
    ++errors;
    if (errors > kMaxListedErrors) return;
    std::string line = key.empty() ? "Row " + std::to_string(row) : "Row with " + std::string(key);
    line += " rejected: ";
    line += message;
    transfer_.messages.push_back(std::move(line));
  }

  bool listsRows() const override { return errors < kMaxListedErrors; }

  std::int64_t errors = 0;

 private:
  PumpTransfer& transfer_;
};

// Columns without a declared type (query expressions) take the kind of their first value.
void refineTypes(std::vector<Column>& columns, const RowBatch* first) {
  if (!first) return;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].type != ColumnType::Unknown) continue;
    for (std::size_t r = 0; r < first->rows(); ++r) {
      ValueKind k = first->row(r)[c].kind;
      if (k == ValueKind::Null) continue;
      columns[c].type = k == ValueKind::Int    ? ColumnType::Int
                        : k == ValueKind::Real ? ColumnType::Real
                        : k == ValueKind::Blob ? ColumnType::Blob
                        : k == ValueKind::Bool ? ColumnType::Bool
                                               : ColumnType::Text;
      break;
    }
  }
}

bool optionOn(const NameValueList& options, std::string_view name) {
  bool on = false;
  return parseBool(options.value(name), on) && on;
}

// A failure of one side of a transfer, already naming that side and the table.
class SideFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `step`; a failure becomes a SideFailure in the words `where` makes of the
// database's own (a cancel, and a failure named already, go on as they are).
template <typename Step, typename Where>
auto named(Step step, Where where) -> decltype(step()) {
  try {
    return step();
  } catch (const PumpCancelled&) {
    throw;
  } catch (const SideFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw SideFailure(where(e.what()));
  }
}

// Runs `step` and lets a failure name, after the database's own words, the side (source or
// destination), the connection (its file or database) and the table.
template <typename Step>
auto onSide(const char* side, const Connection& connection, const std::string& table, Step step)
    -> decltype(step()) {
  return named(step, [&](const char* what) {
    return whereItFailed(what, side, connection.description(),
                         isQuery(table) ? "a query" : "table \"" + table + "\"");
  });
}

// The same for a step of the connection as a whole (listing its tables, connecting a copy,
// adding foreign keys): the failure names the side and the connection.
template <typename Step>
auto onConnection(const char* side, const Connection& connection, Step step) -> decltype(step()) {
  return named(
      step, [&](const char* what) { return whereItFailed(what, side, connection.description()); });
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

PumpEngine::~PumpEngine() {
  if (thread_.joinable()) thread_.join();
}

OnConflict onConflictOption(const NameValueList& options) {
  const std::string v = common::ascii::lower(std::string(trimView(options.value("ON_CONFLICT"))));
  for (OnConflict mode : {OnConflict::Error, OnConflict::Skip, OnConflict::Update})
    if (v == onConflictName(mode)) return mode;
  if (v.empty()) return OnConflict::Error;
  throw std::runtime_error("Option ON_CONFLICT is \"" + std::string(options.value("ON_CONFLICT")) +
                           "\"; it takes error, skip or update");
}

int parallelOption(const NameValueList& options) {
  std::string v(trimView(options.value("PARALLEL")));
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > 1000) return 1;
    n = n * 10 + (c - '0');
  }
  return std::clamp(n, 1, 64);
}

void PumpEngine::setOptions(const NameValueList& options) {
  writeOptions_.onConflict = onConflictOption(options);
  writeOptions_.createTables = optionOn(options, "CREATE_TABLES");
  writeOptions_.emptyTables = optionOn(options, "EMPTY_TABLES");
  resume_ = optionOn(options, "RESUME");
  parallel_ = parallelOption(options);
  verify_ = optionOn(options, "VERIFY");
}

void PumpEngine::runProject(Connection& source, Connection& destination, PumpProject& project,
                            PumpProgressEvent onProgress, PumpLogEvent onLog) {
  if (thread_.joinable()) throw std::logic_error("The data pump engine is already running");
  if (!source.connected()) throw std::runtime_error("The source connection is not open");
  if (!destination.connected()) throw std::runtime_error("The destination connection is not open");
  source_ = &source;
  destination_ = &destination;
  project_ = &project;
  onProgress_ = std::move(onProgress);
  onLog_ = std::move(onLog);
  error_ = nullptr;
  stop_ = false;
  {
    std::lock_guard lock(endMutex_);
    ended_ = false;
  }
  thread_ = std::thread([this] {
    try {
      execute();
    } catch (...) {
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(endMutex_);
      ended_ = true;
    }
    endCv_.notify_all();
  });
}

void PumpEngine::waitFor() {
  if (thread_.joinable()) thread_.join();
  if (error_) {
    auto e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

bool PumpEngine::waitUntilEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMutex_);
  return endCv_.wait_for(lock, timeout, [&] { return ended_ || !thread_.joinable(); });
}

PumpLive PumpEngine::live() const {
  return board_.snapshot(project_ ? &project_->transfers : nullptr,
                         writeOptions_.onConflict != OnConflict::Error);
}

void PumpEngine::log(std::string line) {
  std::lock_guard lock(outputMutex_);
  if (onLog_) onLog_(line);
}

void PumpEngine::progress(const PumpTransfer& transfer, std::int64_t rows, std::int64_t errors,
                          bool finished) {
  if (!onProgress_) return;
  std::lock_guard lock(outputMutex_);
  onProgress_(*this, *project_, transfer.sourceName, transfer.destinationName, rows, errors,
              finished);
}

void PumpEngine::execute() {
  std::vector<std::int64_t> sizes;
  for (auto& line : onConnection("source", *source_, [&] {
         objects_.clear();
         return expandAllTables(*project_, *source_, sizes, &objects_);
       }))
    log(std::move(line));
  const std::size_t n = project_->transfers.size();
  committedRows_.assign(n, 0);
  verifications_.assign(verify_ ? n : 0, TableVerification{});
  board_.start(n);
  std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(parallel_), n);
  if (workers > 1 && !destination_->capabilities().parallelWriters) {
    log("PARALLEL " + std::to_string(parallel_) + ": " + destination_->description() +
        " takes one writer at a time, so the transfers run one after another");
    workers = 1;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (workers > 1) order = startOrder(sizes);
  if (writeOptions_.createTables) createObjects(true);
  runAll(std::max<std::size_t>(workers, 1), order);
}

// Runs the transfers on `workers` threads, each on its own pair of connections (the first
// on the run's own), taking the next transfer of `order` when one is done; then adds the
// foreign keys, all tables being loaded.
void PumpEngine::runAll(std::size_t workers, const std::vector<std::size_t>& order) {
  std::vector<std::unique_ptr<Connection>> own;
  std::vector<std::pair<Connection*, Connection*>> pairs{{source_, destination_}};
  for (std::size_t w = 1; w < workers; ++w) {
    auto s = source_->newLike();
    auto d = destination_->newLike();
    onConnection("source", *s, [&] { s->connect(); });
    onConnection("destination", *d, [&] { d->connect(); });
    pairs.emplace_back(s.get(), d.get());
    own.push_back(std::move(s));
    own.push_back(std::move(d));
  }
  std::atomic<std::size_t> next{0};
  std::mutex errorMutex;
  std::exception_ptr first;
  auto work = [&](std::size_t w) {
    try {
      for (std::size_t i; (i = next++) < order.size();) {
        checkCancel();
        runTransfer(order[i], *pairs[w].first, *pairs[w].second);
      }
    } catch (...) {
      std::lock_guard lock(errorMutex);
      // The first failure is the run's; the others only follow from it.
      if (!first) first = std::current_exception();
      stop_ = true;
    }
  };
  runWorkers(workers, work);
  if (first) std::rethrow_exception(first);
  board_.setPhase("Adding foreign keys");
  for (auto& [s, d] : pairs)
    for (auto& line : onConnection("destination", *d, [&] { return d->addForeignKeys(); })) {
      // A key added under another name is logged, not counted as left out.
      if (line.rfind("Renamed in ", 0) == 0)
        log(std::move(line));
      else
        logLeftOut(std::move(line));
    }
  if (writeOptions_.createTables) createObjects(false);
  if (verify_) verifySchemas();
  board_.clearPhase();
}

// VERIFY: the schema objects of every table, once the foreign keys are in place too.
void PumpEngine::verifySchemas() {
  board_.setPhase("Verifying schema objects");
  auto mapTable = [&](const std::string& t) { return projectDestinationTable(*project_, t); };
  for (std::size_t i = 0; i < project_->transfers.size(); ++i) {
    PumpTransfer& transfer = *project_->transfers[i];
    checkCancel();
    TableVerification schema = verifyTransfer(*source_, *destination_, transfer,
                                              VerifyParts{false, true}, mapTable, cancelRequest_);
    TableVerification& v = verifications_[i];
    v.schemaMissing = schema.schemaMissing;
    v.schemaDiffering = schema.schemaDiffering;
    v.lines.insert(v.lines.end(), schema.lines.begin(), schema.lines.end());
    transfer.messages.push_back(v.summary());
    transfer.messages.insert(transfer.messages.end(), v.lines.begin(), v.lines.end());
    log(v.summary());
  }
  if (objects_.empty()) return;
  TableVerification o;
  o.databaseObjects = true;
  o.sourceRows = static_cast<std::int64_t>(objects_.size());
  const std::vector<DatabaseObject> there =
      onConnection("destination", *destination_, [&] { return destination_->listObjects(""); });
  for (auto& diff : compareObjects(objects_, source_->capabilities().dialect, there,
                                   destination_->capabilities().dialect)) {
    (diff.missing ? o.schemaMissing : o.schemaDiffering) += 1;
    o.lines.push_back("Schema: " + diff.text);
  }
  log(o.summary());
  for (const auto& line : o.lines) log(line);
  verifications_.push_back(std::move(o));
}

void PumpEngine::createObjects(bool beforeRows) {
  if (objects_.empty()) return;
  if (!beforeRows) board_.setPhase("Creating views and triggers");
  const SqlDialect dialect = source_->capabilities().dialect;
  const bool sameDialect =
      dialect != SqlDialect::None && dialect == destination_->capabilities().dialect;
  auto leaveOut = [&](const DatabaseObject& o, const std::string& why) {
    logLeftOut("Left out of " + (o.table.empty() ? "the database" : "\"" + o.table + "\"") + ": " +
               o.kind + " \"" + o.name + "\": " + why);
  };
  std::vector<std::pair<const DatabaseObject*, std::string>> pending;  // object, last refusal
  for (const auto& o : objects_) {
    if (o.beforeRows != beforeRows) continue;
    if (!o.why.empty())
      leaveOut(o, o.why);
    else if (!sameDialect)
      leaveOut(o, "its SQL is the source engine's own, which the destination does not speak");
    else
      pending.emplace_back(&o, std::string());
  }
  // One may need another made first (a view over a view): each round makes what it can.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<std::pair<const DatabaseObject*, std::string>> refused;
    for (auto& [o, why] : pending) {
      if (onConnection("destination", *destination_,
                       [&] { return destination_->createObject(*o, why); }))
        progress = true;
      else
        refused.emplace_back(o, why);
    }
    pending = std::move(refused);
  }
  for (const auto& [o, why] : pending) leaveOut(*o, why);
}

void PumpEngine::logLeftOut(std::string line, PumpTransfer* transfer) {
  ++leftOut_;
  if (transfer) transfer->messages.push_back(line);
  log(std::move(line));
}

// The source's schema with its foreign keys pointing at the destination tables of the
// project; a key to a table outside the project is left out with a log line.
TableSchema PumpEngine::projectSchema(const TableSchema& source, PumpTransfer& transfer) {
  TableSchema out = source;
  // Only some destinations index a prefix of a value. Elsewhere an index over the whole values
  // serves the same lookups, but a unique one would let in what the source refused.
  if (!destination_->capabilities().prefixIndexes) {
    out.indexes.clear();
    for (auto ix : source.indexes) {
      if (ix.prefixed() && ix.unique) {
        std::string parts;
        for (std::size_t i = 0; i < ix.columns.size(); ++i) {
          int n = i < ix.prefixes.size() ? ix.prefixes[i] : 0;
          parts += (i ? ", " : "") + quoteIdent(ix.columns[i]) +
                   (n > 0 ? "(" + std::to_string(n) + ")" : "");
        }
        logLeftOut("Left out of \"" + transfer.destinationName + "\": unique index \"" + ix.name +
                       "\" (" + parts +
                       "): it is unique over the first characters of its values, which only "
                       "MariaDB can say of an index",
                   &transfer);
        continue;
      }
      ix.prefixes.clear();
      out.indexes.push_back(std::move(ix));
    }
  }
  out.foreignKeys.clear();
  for (auto fk : source.foreignKeys) {
    auto ref = splitQualifiedName(fk.refTable);
    const PumpTransfer* target = nullptr;
    for (const auto& t : project_->transfers) {
      if (isQuery(t->sourceName)) continue;
      auto parts = splitQualifiedName(t->sourceName);
      if (!parts.empty() && !ref.empty() && common::ascii::iequals(parts.back(), ref.back()))
        target = t.get();
    }
    if (!target) {
      logLeftOut("Foreign key \"" + fk.name + "\" of \"" + transfer.sourceName +
                 "\" left out: it points to \"" + fk.refTable +
                 "\", which is not a table of the project");
      continue;
    }
    fk.refTable = target->destinationName;
    out.foreignKeys.push_back(std::move(fk));
  }
  return out;
}

void PumpEngine::checkCancel() const {
  if (cancelRequest_ && cancelRequest_->load()) throw PumpCancelled();
  if (stop_) throw std::runtime_error("stopped after another transfer failed");
}

// RESUME for one transfer: a table read in the order of an integer primary key continues
// after the highest key the destination holds. True when the transfer resumes that way.
bool PumpEngine::prepareResume(PumpTransfer& transfer, RowReader& reader, Connection& destination) {
  const TableSchema* schema = reader.schema();
  std::string why;
  if (!destination.capabilities().highestKey)
    why = "the destination has no keys to look up";
  else if (!schema)
    why = "a query has no key";
  else if (schema->primaryKey.empty())
    why = "the source table has no primary key";
  for (const auto& k : why.empty() ? schema->primaryKey : std::vector<std::string>{}) {
    for (const auto& c : reader.columns())
      if (c.name == k && c.type != ColumnType::Int) why = "its primary key is not made of integers";
  }
  if (why.empty()) {
    std::vector<std::int64_t> after;
    bool found = destination.highestKey(transfer.destinationName, schema->primaryKey, after);
    if (!found) after.clear();
    if (reader.readInKeyOrder(after)) {
      if (found) {
        std::string key;
        for (auto v : after) key += (key.empty() ? "" : ", ") + std::to_string(v);
        transfer.messages.push_back("Resumed after key (" + key + ")");
      }
      return true;
    }
    why = "the source cannot be read in key order";
  }
  std::string line = "RESUME: \"" + transfer.sourceName + "\" is loaded whole (" + why + ")";
  transfer.messages.push_back(line);
  log(line);
  return false;
}

namespace {

// "fts5" of "CREATE VIRTUAL TABLE w USING fts5(a, b)".
std::string virtualModule(const std::string& sql) {
  std::string lower = common::ascii::lower(sql);
  std::size_t at = lower.find(" using ");
  if (at == std::string::npos) return "virtual";
  at += 7;
  std::size_t end = at;
  while (end < sql.size() &&
         (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
    ++end;
  return sql.substr(at, end - at);
}

}  // namespace

void PumpEngine::runTransfer(std::size_t index, Connection& source, Connection& destination) {
  PumpTransfer& transfer = *project_->transfers[index];
  const auto started = Clock::now();
  transfer.messages.clear();
  log("Transfer " + std::to_string(index + 1) + " of " +
      std::to_string(project_->transfers.size()) + ": \"" + transfer.sourceName + "\" -> \"" +
      transfer.destinationName + "\"");

  const std::string& from = transfer.sourceName;
  const std::string& to = transfer.destinationName;
  std::unique_ptr<RowReader> reader = onSide("source", source, from, [&] {
    return source.openReader(from, ReadOptions{transfer.ownRowsOnly});
  });
  std::vector<Column> columns = reader->columns();
  if (columns.empty())
    throw std::runtime_error("Source \"" + transfer.sourceName + "\" has no columns");
  WriteOptions options = writeOptions_;
  // A resumed table keeps its rows; one that cannot resume is emptied when asked, so that
  // it is loaded again exactly.
  if (resume_ && onSide("destination", destination, to,
                        [&] { return prepareResume(transfer, *reader, destination); }))
    options.emptyTables = false;
  options.completeSchema = resume_;
  board_.setLive(index, true, 0, reader->rowEstimate());

  BatchPipe pipe(columns.size());
  std::thread readerThread([&] { pipe.produce(*reader); });
  std::unique_ptr<RowWriter> writer;
  ErrorCounter errors(transfer);
  std::int64_t rows = 0;
  auto nextBatch = [&] { return onSide("source", source, from, [&] { return pipe.pop(); }); };
  auto onDestination = [&](auto step) { return onSide("destination", destination, to, step); };
  auto takeLeftOut = [&] {
    for (auto& line : writer->report().takeLeftOut()) logLeftOut(std::move(line), &transfer);
    for (auto& line : writer->report().takeRenamed()) {
      transfer.messages.push_back(line);
      log(std::move(line));
    }
  };
  try {
    // The first rows arrive before the destination is touched: a source that fails at
    // once leaves the destination alone, and columns without a declared type get one.
    RowBatch* batch = nextBatch();
    refineTypes(columns, batch);
    TableSchema schema;
    if (const TableSchema* s = reader->schema()) {
      schema = projectSchema(*s, transfer);
      options.schema = &schema;
    }
    options.rowKey = RowKey(columns, reader->schema());
    if (!transfer.virtualSql.empty() && options.createTables) {
      // Made before its rows, so that its module indexes them as they arrive.
      std::string why = "only SQLite has SQLite's virtual tables";
      const bool same = source.capabilities().dialect == destination.capabilities().dialect;
      if (same && onDestination([&] {
            return destination.createObject({"virtual table", to, "", {transfer.virtualSql}, ""},
                                            why);
          }))
        options.schema = nullptr;  // the module's table: nothing of it to make or complete
      else
        logLeftOut("Left out of \"" + to + "\": virtual table (" +
                       virtualModule(transfer.virtualSql) + "): " + why +
                       "; its rows go into a plain table" +
                       (virtualModule(transfer.virtualSql).rfind("fts", 0) == 0
                            ? " with the destination's full-text index over its columns"
                            : ""),
                   &transfer);
    }
    writer = onDestination([&] { return destination.openWriter(to, columns, options); });
    if (writer->report().createdTable()) log("Created table \"" + to + "\"");
    takeLeftOut();

    const std::int64_t commitEvery = commitSetting_ > 0 ? commitSetting_ : 0;
    std::int64_t sinceCommit = 0;
    auto lastReport = started;
    std::int64_t uncommitted = 0;
    auto flush = [&] {
      std::int64_t written = onDestination([&] { return writer->flush(errors); });
      rows += written;
      uncommitted += written;
    };
    auto commit = [&] {
      flush();
      onDestination([&] { writer->commit(); });
      committedRows_[index] += uncommitted;
      uncommitted = 0;
    };
    while (batch) {
      checkCancel();
      for (const auto& e : batch->readErrors) errors.rowRejected(e.row, e.key, e.message);
      std::size_t at = 0, n = batch->rows();
      while (at < n) {
        std::size_t end = n;
        if (commitEvery)
          end = at + static_cast<std::size_t>(std::min<std::int64_t>(
                         static_cast<std::int64_t>(n - at), commitEvery - sinceCommit));
        std::int64_t written =
            onDestination([&] { return writer->write(*batch, at, end, errors); });
        rows += written;
        uncommitted += written;
        sinceCommit += static_cast<std::int64_t>(end - at);
        if (commitEvery && sinceCommit >= commitEvery) {
          commit();
          sinceCommit = 0;
        }
        at = end;
      }
      pipe.release(batch);
      // Rows in an open load count as processed until it ends and says which went in.
      const std::int64_t processed = rows + writer->pendingRows();
      board_.setLive(index, true, processed, -2, errors.errors);
      board_.setConflicts(index, writer->report().skippedRows(), writer->report().updatedRows());
      auto now = Clock::now();
      if (now - lastReport >= progressInterval_) {
        lastReport = now;
        progress(transfer, processed, errors.errors, false);
      }
      batch = nextBatch();
    }
    checkCancel();
    // After the last rows the display names each step, which can take long on its own: the
    // server taking the last rows in, building the indexes, making it all permanent.
    board_.setStep(index, "writing the last rows");
    flush();
    board_.setLive(index, true, rows, -2, errors.errors);
    board_.setStep(index, "building indexes");
    onDestination([&] { writer->finish(); });
    takeLeftOut();
    if (writer->report().createdTable() && options.schema)
      for (const auto& extra : options.schema->extras)
        // An extra without a reason loses nothing where it is not carried.
        if (!extra.why.empty() && !writer->report().wasCarried(extra.object))
          logLeftOut("Left out of \"" + to + "\": " + extra.object + ": " + extra.why, &transfer);
    board_.setStep(index, "committing");
    commit();
  } catch (...) {
    pipe.cancel();
    readerThread.join();
    // A destination that fails its rollback too (its server gone) has kept nothing either;
    // the run ends with the failure that came first.
    if (writer) try {
        writer->rollback();
      } catch (const std::exception&) {
      }
    board_.setLive(index, false, rows, -2, errors.errors);
    board_.setFailed(index);
    throw;
  }
  readerThread.join();
  const std::int64_t skipped = writer->report().skippedRows(),
                     updated = writer->report().updatedRows();
  board_.setConflicts(index, skipped, updated);
  writer.reset();
  reader.reset();
  if (verify_) {
    // The rows now, while the table is fresh; its schema once the foreign keys are added.
    board_.setStep(index, "verifying");
    auto mapTable = [&](const std::string& t) { return projectDestinationTable(*project_, t); };
    verifications_[index] = verifyTransfer(source, destination, transfer, VerifyParts{true, false},
                                           mapTable, cancelRequest_);
  }
  board_.setLive(index, false, rows, -2, errors.errors);

  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double perSecond = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
  if (errors.errors > kMaxListedErrors)
    transfer.messages.push_back(std::to_string(errors.errors - kMaxListedErrors) +
                                " further rejected rows are not listed");
  std::string summary =
      "Rows: " + std::to_string(rows) + ", errors: " + std::to_string(errors.errors);
  if (writeOptions_.onConflict != OnConflict::Error)
    summary += ", skipped: " + std::to_string(skipped) + ", updated: " + std::to_string(updated);
  summary += ", seconds: " + fixed(seconds, 2) + ", rows per second: " + fixed(perSecond, 0);
  transfer.messages.push_back(summary);
  log("\"" + transfer.sourceName + "\" -> \"" + transfer.destinationName + "\": " + summary);
  progress(transfer, rows, errors.errors, true);
}

}  // namespace orv::pump
