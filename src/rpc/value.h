// What a remote function hands back: nothing, an integer, a dataset with typed
// fields, or (rpc.discover only) a prepared JSON document. Field type numbers are the ones clients
// know (protocol: dataset contract).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::rpc {

enum class FieldType : int {
  Unknown = 0,
  String = 1,
  SmallInt = 2,
  Integer = 3,
  Word = 4,
  Boolean = 5,
  Float = 6,
  Currency = 7,
  BCD = 8,
  Date = 9,
  Time = 10,
  DateTime = 11,
  Bytes = 12,
  VarBytes = 13,
  AutoInc = 14,
  Blob = 15,
  Memo = 16,
  Graphic = 17,
  FmtMemo = 18,
  ParadoxOle = 19,
  DBaseOle = 20,
  TypedBinary = 21,
  Cursor = 22,
  FixedChar = 23,
  WideString = 24,
  LargeInt = 25,
  ADT = 26,
  Array = 27,
  Reference = 28,
  DataSet = 29,
  OraBlob = 30,
  OraClob = 31,
  Variant = 32,
  Interface = 33,
  IDispatch = 34,
  Guid = 35,
  TimeStamp = 36,
  FMTBcd = 37,
  FixedWideChar = 38,
  WideMemo = 39,
  OraTimeStamp = 40,
  OraInterval = 41,
  LongWord = 42,
  ShortInt = 43,
  Byte = 44,
  Extended = 45,
  Connection = 46,
  Params = 47,
  Stream = 48,
};

// How a cell of a field travels in a row.
enum class CellKind { Integer, Boolean, Number, WideMemo, Bytes, Text };

constexpr CellKind cellKind(FieldType type) {
  using FT = FieldType;
  switch (type) {
    case FT::SmallInt:
    case FT::Integer:
    case FT::Word:
    case FT::AutoInc:
    case FT::LargeInt:
    case FT::LongWord:
    case FT::ShortInt:
    case FT::Byte:
      return CellKind::Integer;
    case FT::Boolean:
      return CellKind::Boolean;
    case FT::Float:
    case FT::Currency:
    case FT::BCD:
    case FT::FMTBcd:
    case FT::Extended:
      return CellKind::Number;
    case FT::WideMemo:
      return CellKind::WideMemo;
    case FT::Blob:
    case FT::Memo:
    case FT::Graphic:
    case FT::FmtMemo:
    case FT::ParadoxOle:
    case FT::DBaseOle:
    case FT::TypedBinary:
    case FT::OraBlob:
    case FT::OraClob:
      return CellKind::Bytes;
    default:
      return CellKind::Text;
  }
}

struct FieldDef {
  std::string_view name;
  FieldType type;
  int size = 0;  // character length of text fields, 38 for a GUID, otherwise 0
  bool required = false;
};

// Rows are encoded to their JSON form as their cells arrive, so that a dataset costs no
// allocation per cell and answering it is one copy. Cells fill a row field by field; a
// row counts once its last field is in.
class Dataset {
 public:
  explicit Dataset(std::vector<FieldDef> fields);

  const std::vector<FieldDef>& fields() const { return fields_; }
  size_t rowCount() const { return rows_; }

  // Append one cell each to the row being built.
  void pushNull();
  void pushInt(int64_t v);
  void pushBool(bool v);
  void pushDouble(double v);
  void pushText(std::string_view v);
  void pushBytes(std::string_view v);
  // UTF-8 text sent as a wide memo: base64 of its UTF-16LE form.
  void pushWideMemo(std::string_view utf8);

  // The complete rows, encoded: `{...},{...}` without the brackets.
  std::string_view rowsJson() const { return std::string_view(json_).substr(0, complete_); }

 private:
  void openRow();  // opens the row being built unless it is open
  void key();      // writes the key of the current field
  void endCell();  // counts the cell and closes the row after its last field

  std::vector<FieldDef> fields_;
  std::vector<std::string> keys_;  // "name": per field
  std::string json_;
  std::string scratch_;  // UTF-16LE of the wide memo being encoded
  size_t complete_ = 0;  // length of json_ up to the end of the last complete row
  size_t rows_ = 0;
  size_t column_ = 0;
  bool rowOpen_ = false;
  bool rowHasKey_ = false;
};

// JSON text built once and shared by every answer that carries it.
struct JsonDocument {
  std::shared_ptr<const std::string> text;
};

using Value = std::variant<std::monostate, int64_t, Dataset, JsonDocument>;

// Appends the JSON form of the result (null, a number, {"fields":[...],"rows":[...]}, or
// the document as it is).
void writeJson(std::string& out, const Value& value);
// The bytes writeJson would append, known without encoding anything.
size_t jsonSize(const Value& value);
void writeJsonString(std::string& out, std::string_view text);

}  // namespace orv::rpc
