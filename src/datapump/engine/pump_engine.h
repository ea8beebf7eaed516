// The data pump engine: runs a project's transfers on threads of its own.
//
// For each transfer a reader thread streams the source into a small pool of reusable row
// batches and a writer thread writes them to the destination, so memory stays the same
// however large the table is. With PARALLEL N up to N transfers run at once, each on a
// pair of connections of its own. Rows the destination refuses are counted, named in the
// transfer's messages, and skipped; any other failure ends the run, rolling back the
// uncommitted part of the transfers under way. The progress and log callbacks are called
// on the writer threads, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datapump/connections/connection.h"
#include "datapump/connections/name_value_list.h"
#include "datapump/engine/live_board.h"
#include "datapump/engine/pump_project.h"
#include "datapump/engine/verify.h"

namespace orv::pump {

class PumpEngine;

// The error with which a cancelled run ends.
class PumpCancelled : public std::runtime_error {
 public:
  PumpCancelled() : std::runtime_error("The run was cancelled") {}
};

using PumpProgressEvent = std::function<void(
    PumpEngine& engine, PumpProject& project, const std::string& sourceName,
    const std::string& destinationName, std::int64_t rows, std::int64_t errors, bool finished)>;

// Receives the engine's log lines.
using PumpLogEvent = std::function<void(const std::string& line)>;

// The project option ON_CONFLICT: error (also when not set), skip or update, in any case;
// throws naming the accepted values for anything else.
OnConflict onConflictOption(const NameValueList& options);

// The project option PARALLEL: a count from 1 up (at most 64); anything else is 1.
int parallelOption(const NameValueList& options);

class PumpEngine {
 public:
  PumpEngine() = default;
  PumpEngine(const PumpEngine&) = delete;
  PumpEngine& operator=(const PumpEngine&) = delete;
  // Waits for a run still under way; its error, if any, is dropped.
  ~PumpEngine();

  // Rows per destination commit; 0 or less commits each transfer once, at its end.
  void setCommitInterval(std::int64_t rows) { commitSetting_ = rows; }
  // Set (from a signal handler, say) to stop the run: the current transfer's uncommitted
  // rows are rolled back and waitFor throws PumpCancelled.
  void setCancelRequest(std::atomic<bool>* request) { cancelRequest_ = request; }
  // Rows committed so far by the run, per transfer in project order; read once it ended.
  const std::vector<std::int64_t>& committedRows() const { return committedRows_; }
  // Schema objects the run left out because the destination refused them or could not
  // express them; each is named in the log.
  std::int64_t leftOutObjects() const { return leftOut_; }
  // VERIFY: each transfer's comparison, in project order, then that of the database's other
  // objects when a `*` has them; empty without the option. Read once the run ended.
  const std::vector<TableVerification>& verifications() const { return verifications_; }

  // Reads CREATE_TABLES, EMPTY_TABLES, RESUME, VERIFY ("1" turns them on), PARALLEL (a
  // count) and ON_CONFLICT (throws for a value it does not know).
  void setOptions(const NameValueList& options);

  // Starts the run on the engine's thread. Both connections must be open; they and the
  // project must outlive the run.
  void runProject(Connection& source, Connection& destination, PumpProject& project,
                  PumpProgressEvent onProgress, PumpLogEvent onLog);

  // Returns when the run has ended; rethrows the error that ended it.
  void waitFor();
  // True when the run has ended, waiting at most `timeout` for it.
  bool waitUntilEnded(std::chrono::milliseconds timeout);
  // A snapshot of the transfers under way; callable from any thread.
  PumpLive live() const;

 private:
  void execute();
  void runAll(std::size_t workers, const std::vector<std::size_t>& order);
  void runTransfer(std::size_t index, Connection& source, Connection& destination);
  bool prepareResume(PumpTransfer& transfer, RowReader& reader, Connection& destination);
  void log(std::string line);
  // Logs a left-out schema object and counts it (in the transfer's section too, if given).
  void logLeftOut(std::string line, PumpTransfer* transfer = nullptr);
  void progress(const PumpTransfer& transfer, std::int64_t rows, std::int64_t errors,
                bool finished);
  void checkCancel() const;
  void verifySchemas();
  TableSchema projectSchema(const TableSchema& source, PumpTransfer& transfer);
  // After the rows and foreign keys: the source's views, triggers and other objects, made
  // where the destination speaks the source's dialect, else each left out with a line.
  // `beforeRows`: the objects the tables need (sequences), made before any transfer.
  void createObjects(bool beforeRows);

  std::int64_t commitSetting_ = 0;
  std::atomic<bool>* cancelRequest_ = nullptr;
  std::vector<std::int64_t> committedRows_;
  std::atomic<std::int64_t> leftOut_{0};
  // How often progress is reported while a transfer runs.
  std::chrono::milliseconds progressInterval_{250};
  // Transfers run at once (PARALLEL); 1 runs them one after another.
  int parallel_ = 1;
  // RESUME: skip the source rows whose key a destination table already holds.
  bool resume_ = false;
  // VERIFY: each table compared with its source once loaded.
  bool verify_ = false;
  std::vector<TableVerification> verifications_;

  Connection* source_ = nullptr;
  Connection* destination_ = nullptr;
  PumpProject* project_ = nullptr;
  std::vector<DatabaseObject> objects_;  // of the source, besides the tables of a `*`
  PumpLogEvent onLog_;
  PumpProgressEvent onProgress_;
  WriteOptions writeOptions_;
  std::thread thread_;
  std::exception_ptr error_;
  std::mutex outputMutex_;         // log and progress callbacks: one caller at a time
  PumpLiveBoard board_;            // what the transfers are doing, for live()
  std::atomic<bool> stop_{false};  // a transfer failed: the others stop too
  std::mutex endMutex_;
  std::condition_variable endCv_;
  bool ended_ = false;
};

}  // namespace orv::pump
