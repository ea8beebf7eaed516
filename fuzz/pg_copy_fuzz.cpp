// The PostgreSQL COPY codec: text rows as a source sends them are decoded into a batch,
// and every decoded row is then encoded for a destination in the text and the binary
// format, into column types of the input's choosing (so conversions get their share).
// Input: byte 0 gives the column count (1 + b % 8); one byte per column then picks its
// source type (b % 11) and destination type (b / 11 % 16); the rest is COPY text lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/pg_copy.h"
#include "datapump/connections/pg_copy_codec.h"

namespace {

constexpr orv::pump::PgOid kOids[16] = {
    orv::pump::kPgBool,   orv::pump::kPgBytea,     orv::pump::kPgInt8,
    orv::pump::kPgInt2,   orv::pump::kPgInt4,      orv::pump::kPgText,
    orv::pump::kPgOid,    orv::pump::kPgFloat4,    orv::pump::kPgFloat8,
    orv::pump::kPgBpchar, orv::pump::kPgVarchar,   orv::pump::kPgDate,
    orv::pump::kPgTime,   orv::pump::kPgTimestamp, orv::pump::kPgTimestampTz,
    orv::pump::kPgNumeric};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = 1 + data[0] % 8;
  if (size < 1 + n) return 0;
  std::vector<orv::pump::ColumnType> types;
  std::vector<orv::pump::PgOid> oids;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < n; ++c) {
    types.push_back(static_cast<orv::pump::ColumnType>(data[1 + c] % 11));
    oids.push_back(kOids[data[1 + c] / 11 % 16]);
    names.push_back("c" + std::to_string(c));
  }
  std::string_view text(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

  std::string unescaped(text.size(), '\0');
  orv::common::pgcopy::unescape(text, unescaped.data());

  orv::pump::RowBatch batch;
  batch.reset(n);
  std::int64_t rowNo = 0;
  for (std::size_t start = 0; start <= text.size() && !batch.full();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    orv::pump::pgCopyDecodeRow(text.substr(start, end - start), types, ++rowNo, batch);
    start = end + 1;
  }
  for (bool binary : {false, true}) {
    orv::pump::PgCopyEncoder encoder(oids, names, binary);
    std::string out;
    for (std::size_t r = 0; r < batch.rows(); ++r) encoder.encodeRow(batch, r, out);
  }
  return 0;
}
