// The hand-over between a reader thread and the thread that takes its rows: a few reusable
// batches, so that memory stays the same however large the source is.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "datapump/connections/row_batch.h"
#include "datapump/connections/row_stream.h"

namespace orv::pump {

// Batches in flight per transfer: one being read, one being written, two waiting.
constexpr std::size_t kBatchesInFlight = 4;

// The hand-over between the reader thread and the engine thread: full batches one way,
// emptied batches back, and the reader's error after its last rows.
class BatchPipe {
 public:
  explicit BatchPipe(std::size_t columns, std::size_t batches = kBatchesInFlight)
      : columns_(columns) {
    for (std::size_t i = 0; i < batches; ++i) {
      pool_.push_back(std::make_unique<RowBatch>());
      free_.push_back(pool_.back().get());
    }
  }

  // Reader thread: fills batches until the source ends, fails, or the pipe is cancelled.
  void produce(RowReader& reader) {
    while (true) {
      RowBatch* b;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !free_.empty() || cancelled_; });
        if (cancelled_) return;
        b = free_.front();
        free_.pop_front();
      }
      b->reset(columns_);
      bool more = false;
      std::exception_ptr error;
      try {
        more = reader.next(*b);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(m_);
        if (b->rows() > 0 || !b->readErrors.empty())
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
  RowBatch* pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !full_.empty() || done_; });
    if (!full_.empty()) {
      RowBatch* b = full_.front();
      full_.pop_front();
      return b;
    }
    if (error_) std::rethrow_exception(error_);
    return nullptr;
  }

  void release(RowBatch* b) {
    {
      std::lock_guard lock(m_);
      free_.push_back(b);
    }
    cv_.notify_all();
  }

  void cancel() {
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
  std::vector<std::unique_ptr<RowBatch>> pool_;
  std::deque<RowBatch*> full_, free_;
  bool done_ = false, cancelled_ = false;
  std::exception_ptr error_;
};

}  // namespace orv::pump
