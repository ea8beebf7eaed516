#include "datapump/engine/pump_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "datapump/engine/table_expansion.h"
#include "datapump/connections/names.h"

namespace orv5 {

namespace {

using Clock = std::chrono::steady_clock;

// Row errors named one by one; past this only their count grows, so that a source full
// of bad rows cannot fill memory with messages.
constexpr std::int64_t kMaxListedErrors = 1000;
// Batches in flight per transfer: one being read, one being written, two waiting.
constexpr std::size_t kBatchesInFlight = 4;

// The hand-over between the reader thread and the engine thread: full batches one way,
// emptied batches back, and the reader's error after its last rows.
class BatchPipe {
 public:
  explicit BatchPipe(std::size_t columns) : columns_(columns) {
    for (std::size_t i = 0; i < kBatchesInFlight; ++i) {
      pool_.push_back(std::make_unique<TRowBatch>());
      free_.push_back(pool_.back().get());
    }
  }

  // Reader thread: fills batches until the source ends, fails, or the pipe is cancelled.
  void Produce(TRowReader& reader) {
    while (true) {
      TRowBatch* b;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !free_.empty() || cancelled_; });
        if (cancelled_) return;
        b = free_.front();
        free_.pop_front();
      }
      b->Reset(columns_);
      bool more = false;
      std::exception_ptr error;
      try {
        more = reader.Next(*b);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(m_);
        if (b->Rows() > 0 || !b->readErrors.empty())
          full_.push_back(b);
        else
          free_.push_back(b);
        if (error) error_ = error;
        if (error || !more) done_ = true;
      }
      cv_.notify_all();
      if (error || !more) return;
    }
  }

  // Engine thread: the next batch, nullptr at the end, or the reader's error.
  TRowBatch* Pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !full_.empty() || done_; });
    if (!full_.empty()) {
      TRowBatch* b = full_.front();
      full_.pop_front();
      return b;
    }
    if (error_) std::rethrow_exception(error_);
    return nullptr;
  }

  void Release(TRowBatch* b) {
    {
      std::lock_guard lock(m_);
      free_.push_back(b);
    }
    cv_.notify_all();
  }

  void Cancel() {
    {
      std::lock_guard lock(m_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::size_t columns_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<TRowBatch>> pool_;
  std::deque<TRowBatch*> full_, free_;
  bool done_ = false, cancelled_ = false;
  std::exception_ptr error_;
};

class ErrorCounter : public TRowErrorSink {
 public:
  ErrorCounter(TDataPumpTransfer& transfer, bool abortOnRowError)
      : transfer_(transfer), abort_(abortOnRowError) {}

  void RowRejected(std::int64_t row, std::string_view message) override {
    ++errors;
    std::string line = "Row " + std::to_string(row) + " rejected: " + std::string(message);
    if (abort_) throw std::runtime_error(line);
    if (errors <= kMaxListedErrors) transfer_.Messages.Add(std::move(line));
  }

  std::int64_t errors = 0;

 private:
  TDataPumpTransfer& transfer_;
  bool abort_;
};

// Columns without a declared type (query expressions) take the kind of their first value.
void RefineTypes(std::vector<TColumn>& columns, const TRowBatch* first) {
  if (!first) return;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].type != TColType::Unknown) continue;
    for (std::size_t r = 0; r < first->Rows(); ++r) {
      TValueKind k = first->Row(r)[c].kind;
      if (k == TValueKind::Null) continue;
      columns[c].type = k == TValueKind::Int    ? TColType::Int
                        : k == TValueKind::Real ? TColType::Real
                        : k == TValueKind::Blob ? TColType::Blob
                        : k == TValueKind::Bool ? TColType::Bool
                                                : TColType::Text;
      break;
    }
  }
}

bool OptionOn(const TStringList& options, std::string_view name) {
  bool on = false;
  return ParseBool(options.Value(name), on) && on;
}

// PARALLEL: a count from 1 up; anything else runs one transfer at a time.
int ParallelOption(const TStringList& options) {
  std::string v(TrimView(options.Value("PARALLEL")));
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > 1000) return 1;
    n = n * 10 + (c - '0');
  }
  return std::clamp(n, 1, 64);
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

TDataPumpEngine::~TDataPumpEngine() {
  if (thread_.joinable()) thread_.join();
}

void TDataPumpEngine::SetOptions(const TStringList& options) {
  writeOptions_.createTables = OptionOn(options, "CREATE_TABLES");
  writeOptions_.emptyTables = OptionOn(options, "EMPTY_TABLES");
  Resume = OptionOn(options, "RESUME");
  Parallel = ParallelOption(options);
}

void TDataPumpEngine::RunProject(TORV_Connection& source, TORV_Connection& destination,
                                 TDataPumpProject& project, TPumpProgressEvent onProgress,
                                 TStringList& log, bool abortOnRowError) {
  if (thread_.joinable()) throw std::logic_error("The data pump engine is already running");
  if (!source.Connected()) throw std::runtime_error("The source connection is not open");
  if (!destination.Connected()) throw std::runtime_error("The destination connection is not open");
  source_ = &source;
  destination_ = &destination;
  project_ = &project;
  onProgress_ = std::move(onProgress);
  log_ = &log;
  abortOnRowError_ = abortOnRowError;
  error_ = nullptr;
  stop_ = false;
  {
    std::lock_guard lock(endMutex_);
    ended_ = false;
  }
  thread_ = std::thread([this] {
    try {
      Execute();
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

void TDataPumpEngine::WaitFor() {
  if (thread_.joinable()) thread_.join();
  if (error_) {
    auto e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

bool TDataPumpEngine::WaitUntilEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMutex_);
  return endCv_.wait_for(lock, timeout, [&] { return ended_ || !thread_.joinable(); });
}

TPumpLive TDataPumpEngine::Live() const {
  TPumpLive out;
  std::lock_guard lock(liveMutex_);
  const auto now = Clock::now();
  out.total = live_.size();
  out.seconds = std::chrono::duration<double>(now - runStarted_).count();
  for (std::size_t i = 0; i < live_.size(); ++i) {
    const LiveState& s = live_[i];
    out.rows += s.rows;
    if (!s.running) {
      if (s.started != Clock::time_point{}) ++out.done;
      continue;
    }
    const auto& t = *project_->Transfers[i];
    out.running.push_back({t.SourceName + " -> " + t.DestinationName, s.rows, s.estimate,
                           std::chrono::duration<double>(now - s.started).count()});
  }
  return out;
}

void TDataPumpEngine::SetLive(std::size_t index, bool running, std::int64_t rows,
                              std::int64_t estimate) {
  std::lock_guard lock(liveMutex_);
  LiveState& s = live_[index];
  if (running && !s.running) s.started = Clock::now();
  s.running = running;
  s.rows = rows;
  if (estimate != -2) s.estimate = estimate;
}

void TDataPumpEngine::Log(std::string line) {
  std::lock_guard lock(outputMutex_);
  log_->Add(std::move(line));
}

void TDataPumpEngine::Progress(const TDataPumpTransfer& transfer, std::int64_t rows,
                               std::int64_t errors, bool finished) {
  if (!onProgress_) return;
  std::lock_guard lock(outputMutex_);
  onProgress_(*this, *project_, transfer.SourceName, transfer.DestinationName, rows, errors,
              finished);
}

void TDataPumpEngine::Execute() {
  std::vector<std::int64_t> sizes;
  for (auto& line : ExpandAllTables(*project_, *source_, sizes)) Log(std::move(line));
  const std::size_t n = project_->Transfers.size();
  CommittedRows.assign(n, 0);
  {
    std::lock_guard lock(liveMutex_);
    live_.assign(n, LiveState{});
    runStarted_ = Clock::now();
  }
  std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(Parallel), n);
  if (workers > 1 && !destination_->ParallelWriters()) {
    Log("PARALLEL " + std::to_string(Parallel) + ": " + destination_->Description() +
        " takes one writer at a time, so the transfers run one after another");
    workers = 1;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (workers > 1) order = StartOrder(sizes);
  RunAll(std::max<std::size_t>(workers, 1), order);
}

// Runs the transfers on `workers` threads, each on its own pair of connections (the first
// on the run's own), taking the next transfer of `order` when one is done; then adds the
// foreign keys, all tables being loaded.
void TDataPumpEngine::RunAll(std::size_t workers, const std::vector<std::size_t>& order) {
  std::vector<std::unique_ptr<TORV_Connection>> own;
  std::vector<std::pair<TORV_Connection*, TORV_Connection*>> pairs{{source_, destination_}};
  for (std::size_t w = 1; w < workers; ++w) {
    auto s = source_->NewLike();
    auto d = destination_->NewLike();
    s->Connect();
    d->Connect();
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
        CheckCancel();
        RunTransfer(order[i], *pairs[w].first, *pairs[w].second);
      }
    } catch (...) {
      std::lock_guard lock(errorMutex);
      // The first failure is the run's; the others only follow from it.
      if (!first) first = std::current_exception();
      stop_ = true;
    }
  };
  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work, w);
    for (auto& t : threads) t.join();
  }
  if (first) std::rethrow_exception(first);
  for (auto& [s, d] : pairs)
    for (auto& line : d->AddForeignKeys()) Log(std::move(line));
}

// The source's schema with its foreign keys pointing at the destination tables of the
// project; a key to a table outside the project is left out with a log line.
TTableSchema TDataPumpEngine::ProjectSchema(const TTableSchema& source,
                                            const TDataPumpTransfer& transfer) {
  TTableSchema out = source;
  out.foreignKeys.clear();
  for (auto fk : source.foreignKeys) {
    auto ref = SplitQualifiedName(fk.refTable);
    const TDataPumpTransfer* target = nullptr;
    for (const auto& t : project_->Transfers) {
      if (IsQuery(t->SourceName)) continue;
      auto parts = SplitQualifiedName(t->SourceName);
      if (!parts.empty() && !ref.empty() && EqualsNoCase(parts.back(), ref.back()))
        target = t.get();
    }
    if (!target) {
      Log("Foreign key \"" + fk.name + "\" of \"" + transfer.SourceName +
          "\" left out: it points to \"" + fk.refTable + "\", which is not a table of the project");
      continue;
    }
    fk.refTable = target->DestinationName;
    out.foreignKeys.push_back(std::move(fk));
  }
  return out;
}

void TDataPumpEngine::CheckCancel() const {
  if (CancelRequest && CancelRequest->load()) throw TPumpCancelled();
  if (stop_) throw std::runtime_error("stopped after another transfer failed");
}

// RESUME for one transfer: a table read in the order of an integer primary key continues
// after the highest key the destination holds. True when the transfer resumes that way.
bool TDataPumpEngine::PrepareResume(TDataPumpTransfer& transfer, TRowReader& reader,
                                    TORV_Connection& destination) {
  const TTableSchema* schema = reader.Schema();
  std::string why;
  if (!destination.HasKeys())
    why = "the destination has no keys to look up";
  else if (!schema)
    why = "a query has no key";
  else if (schema->primaryKey.empty())
    why = "the source table has no primary key";
  for (const auto& k : why.empty() ? schema->primaryKey : std::vector<std::string>{}) {
    for (const auto& c : reader.Columns())
      if (c.name == k && c.type != TColType::Int) why = "its primary key is not made of integers";
  }
  if (why.empty()) {
    std::vector<std::int64_t> after;
    bool found = destination.HighestKey(transfer.DestinationName, schema->primaryKey, after);
    if (!found) after.clear();
    if (reader.ReadInKeyOrder(after)) {
      if (found) {
        std::string key;
        for (auto v : after) key += (key.empty() ? "" : ", ") + std::to_string(v);
        transfer.Messages.Add("Resumed after key (" + key + ")");
      }
      return true;
    }
    why = "the source cannot be read in key order";
  }
  std::string line = "RESUME: \"" + transfer.SourceName + "\" is loaded whole (" + why + ")";
  transfer.Messages.Add(line);
  Log(line);
  return false;
}

void TDataPumpEngine::RunTransfer(std::size_t index, TORV_Connection& source,
                                  TORV_Connection& destination) {
  TDataPumpTransfer& transfer = *project_->Transfers[index];
  const auto started = Clock::now();
  transfer.Messages.Clear();
  Log("Transfer " + std::to_string(index + 1) + " of " +
      std::to_string(project_->Transfers.size()) + ": \"" + transfer.SourceName + "\" -> \"" +
      transfer.DestinationName + "\"");

  std::unique_ptr<TRowReader> reader = source.OpenReader(transfer.SourceName);
  std::vector<TColumn> columns = reader->Columns();
  if (columns.empty())
    throw std::runtime_error("Source \"" + transfer.SourceName + "\" has no columns");
  TWriteOptions options = writeOptions_;
  // A resumed table keeps its rows; one that cannot resume is emptied when asked, so that
  // it is loaded again exactly.
  if (Resume && PrepareResume(transfer, *reader, destination)) options.emptyTables = false;
  options.completeSchema = Resume;
  SetLive(index, true, 0, reader->RowEstimate());

  BatchPipe pipe(columns.size());
  std::thread readerThread([&] { pipe.Produce(*reader); });
  std::unique_ptr<TRowWriter> writer;
  ErrorCounter errors(transfer, abortOnRowError_);
  std::int64_t rows = 0;
  try {
    // The first rows arrive before the destination is touched: a source that fails at
    // once leaves the destination alone, and columns without a declared type get one.
    TRowBatch* batch = pipe.Pop();
    RefineTypes(columns, batch);
    TTableSchema schema;
    if (const TTableSchema* s = reader->Schema()) {
      schema = ProjectSchema(*s, transfer);
      options.schema = &schema;
    }
    writer = destination.OpenWriter(transfer.DestinationName, columns, options);
    if (writer->createdTable) Log("Created table \"" + transfer.DestinationName + "\"");

    const std::int64_t commitEvery = CommitSetting > 0 ? CommitSetting : 0;
    std::int64_t sinceCommit = 0;
    auto lastReport = started;
    std::int64_t uncommitted = 0;
    auto commit = [&] {
      writer->Commit();
      CommittedRows[index] += uncommitted;
      uncommitted = 0;
    };
    while (batch) {
      CheckCancel();
      for (const auto& e : batch->readErrors) errors.RowRejected(e.row, e.message);
      std::size_t at = 0, n = batch->Rows();
      while (at < n) {
        std::size_t end = n;
        if (commitEvery)
          end = at + static_cast<std::size_t>(std::min<std::int64_t>(
                         static_cast<std::int64_t>(n - at), commitEvery - sinceCommit));
        std::int64_t written = writer->Write(*batch, at, end, errors);
        rows += written;
        uncommitted += written;
        sinceCommit += static_cast<std::int64_t>(end - at);
        if (commitEvery && sinceCommit >= commitEvery) {
          commit();
          sinceCommit = 0;
        }
        at = end;
      }
      pipe.Release(batch);
      SetLive(index, true, rows);
      auto now = Clock::now();
      if (now - lastReport >= ProgressInterval) {
        lastReport = now;
        Progress(transfer, rows, errors.errors, false);
      }
      batch = pipe.Pop();
    }
    CheckCancel();
    writer->Finish();
    commit();
  } catch (...) {
    pipe.Cancel();
    readerThread.join();
    if (writer) writer->Rollback();
    SetLive(index, false, rows);
    throw;
  }
  readerThread.join();
  writer.reset();
  reader.reset();
  SetLive(index, false, rows);

  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double perSecond = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
  if (errors.errors > kMaxListedErrors)
    transfer.Messages.Add(std::to_string(errors.errors - kMaxListedErrors) +
                          " further rejected rows are not listed");
  std::string summary =
      "Rows: " + std::to_string(rows) + ", errors: " + std::to_string(errors.errors) +
      ", seconds: " + Fixed(seconds, 2) + ", rows per second: " + Fixed(perSecond, 0);
  transfer.Messages.Add(summary);
  Log("\"" + transfer.SourceName + "\" -> \"" + transfer.DestinationName + "\": " + summary);
  Progress(transfer, rows, errors.errors, true);
}

}  // namespace orv5
