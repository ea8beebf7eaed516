// The data pump engine: runs a project's transfers in order on a thread of its own.
//
// For each transfer a reader thread streams the source into a small pool of reusable row
// batches and the engine thread writes them to the destination, so memory stays the
// same however large the table is. Rows the destination refuses are counted, named in
// the transfer's Messages, and skipped; any other failure ends the run, rolling back the
// uncommitted part of the current transfer. The progress callback and the log list's
// change handler are called on the engine thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orv5_db/Connection.h"
#include "orv5_db/TStringList.h"
#include "orv5_lib/DataPumpProject.h"

namespace orv5 {

class TDataPumpEngine;

// The error with which a cancelled run ends.
class TPumpCancelled : public std::runtime_error {
 public:
  TPumpCancelled() : std::runtime_error("The run was cancelled") {}
};

using TPumpProgressEvent = std::function<void(
    TDataPumpEngine& engine, TDataPumpProject& project, const std::string& sourceName,
    const std::string& destinationName, std::int64_t rows, std::int64_t errors, bool finished)>;

class TDataPumpEngine {
 public:
  TDataPumpEngine() = default;
  TDataPumpEngine(const TDataPumpEngine&) = delete;
  TDataPumpEngine& operator=(const TDataPumpEngine&) = delete;
  // Waits for a run still under way; its error, if any, is dropped.
  ~TDataPumpEngine();

  // Rows per destination commit; 0 or less commits each transfer once, at its end.
  std::int64_t CommitSetting = 0;
  // Set (from a signal handler, say) to stop the run: the current transfer's uncommitted
  // rows are rolled back and WaitFor throws TPumpCancelled.
  std::atomic<bool>* CancelRequest = nullptr;
  // Rows committed so far by the run, per transfer in project order.
  std::vector<std::int64_t> CommittedRows;
  // How often progress is reported while a transfer runs.
  std::chrono::milliseconds ProgressInterval{250};

  // Reads CREATE_TABLES and EMPTY_TABLES ("1" turns them on).
  void SetOptions(const TStringList& options);

  // Starts the run on the engine's thread. Both connections must be open; they, the
  // project and the log list must outlive the run. With abortOnRowError set, the first
  // refused row ends the run instead of being skipped.
  void RunProject(TORV_Connection& source, TORV_Connection& destination, TDataPumpProject& project,
                  TPumpProgressEvent onProgress, TStringList& log, bool abortOnRowError);

  // Returns when the run has ended; rethrows the error that ended it.
  void WaitFor();

 private:
  void Execute();
  void RunTransfer(TDataPumpTransfer& transfer, std::size_t index);
  void Log(std::string line);
  void CheckCancel() const;
  TTableSchema ProjectSchema(const TTableSchema& source, const TDataPumpTransfer& transfer);

  TORV_Connection* source_ = nullptr;
  TORV_Connection* destination_ = nullptr;
  TDataPumpProject* project_ = nullptr;
  TStringList* log_ = nullptr;
  TPumpProgressEvent onProgress_;
  bool abortOnRowError_ = false;
  TWriteOptions writeOptions_;
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace orv5
