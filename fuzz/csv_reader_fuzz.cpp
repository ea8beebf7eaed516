// The data pump's CSV reader on arbitrary file contents: each input becomes one table
// file of a scratch directory and is read to the end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "datapump/connections/connection.h"

namespace {

void readAll(const std::string& dir) {
  static orv::pump::RowBatch batch;  // reused, as the engine reuses its batches
  auto conn = orv::pump::connectionFactory().makeConnection(orv::pump::ConnectionType::CSV);
  conn->settings().database = dir;
  try {
    conn->connect();
    auto reader = conn->openReader("t", {});
    do batch.reset(reader->columns().size());
    while (reader->next(batch));
  } catch (const std::exception&) {
    // A refused file is an answer; crashes, hangs and sanitizer reports are findings.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed, so that the clean-up at exit can still read it.
  static const std::string& dir = *[] {
    auto t = new std::string("/tmp/orv5-fuzz-csv-XXXXXX");
    if (!::mkdtemp(t->data())) std::abort();
    std::atexit([] {
      std::remove((dir + "/t.csv").c_str());
      ::rmdir(dir.c_str());
    });
    return t;
  }();
  std::FILE* f = std::fopen((dir + "/t.csv").c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  readAll(dir);
  return 0;
}
