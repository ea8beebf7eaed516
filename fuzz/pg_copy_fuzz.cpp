// The PostgreSQL COPY codec: text rows as a source sends them are decoded into a batch,
// and every decoded row is then encoded for a destination in the text and the binary
// format, into column types of the input's choosing (so conversions get their share).
// Input: byte 0 gives the column count (1 + b % 8); one byte per column then picks its
// source type (b % 11) and destination type (b / 11 % 16); the rest is COPY text lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/pg_copy_codec.h"

namespace {

constexpr orv5::TPgOid kOids[16] = {
    orv5::pgoid::kBool,      orv5::pgoid::kBytea,     orv5::pgoid::kInt8,
    orv5::pgoid::kInt2,      orv5::pgoid::kInt4,      orv5::pgoid::kText,
    orv5::pgoid::kOid,       orv5::pgoid::kFloat4,    orv5::pgoid::kFloat8,
    orv5::pgoid::kBpchar,    orv5::pgoid::kVarchar,   orv5::pgoid::kDate,
    orv5::pgoid::kTime,      orv5::pgoid::kTimestamp, orv5::pgoid::kTimestampTz,
    orv5::pgoid::kNumeric};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = 1 + data[0] % 8;
  if (size < 1 + n) return 0;
  std::vector<orv5::TColType> types;
  std::vector<orv5::TPgOid> oids;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < n; ++c) {
    types.push_back(static_cast<orv5::TColType>(data[1 + c] % 11));
    oids.push_back(kOids[data[1 + c] / 11 % 16]);
    names.push_back("c" + std::to_string(c));
  }
  std::string_view text(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

  std::string unescaped(text.size(), '\0');
  orv5::PgCopyUnescape(text, unescaped.data());

  orv5::TRowBatch batch;
  batch.Reset(n);
  std::int64_t rowNo = 0;
  for (std::size_t start = 0; start <= text.size() && !batch.Full();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    orv5::PgCopyDecodeRow(text.substr(start, end - start), types, ++rowNo, batch);
    start = end + 1;
  }
  for (bool binary : {false, true}) {
    orv5::TPgCopyEncoder encoder(oids, names, binary);
    std::string out;
    for (std::size_t r = 0; r < batch.Rows(); ++r) encoder.EncodeRow(batch, r, out);
  }
  return 0;
}
