/*
 * Turns a table name into the path of its CSV file and takes the column names from the file's
 * header. readHeader() consumes whatever record the parser yields next, so it has to run before
 * any row is read.
 */
#include "datapump/connections/csv/files.h"

#include <stdexcept>

#include "datapump/connections/names.h"

namespace orv::pump {

std::string tablePath(const std::string& dir, const std::string& transferName) {
  // A name quoted as SQL (`*` quotes "select" and "odd.name") is the file of the name inside.
  std::string name = transferName;
  if (!name.empty() && name[0] == '"') {
    auto parts = splitQualifiedName(name);
    if (parts.size() == 1) name = parts[0];
  } else if (isQuery(name)) {
    throw std::runtime_error("A CSV connection reads whole files; \"" + name +
                             "\" looks like a query");
  }
  // The explicit length 3 keeps the NUL byte in the set; as a plain C string it would end after
  // the backslash. Refusing a leading dot also rules out "..".
  if (name.empty() || name[0] == '.' ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw std::runtime_error(
        "\"" + name +
        "\" is not a usable CSV table name (it must be a plain file name without path separators)");
  return dir + "/" + name + ".csv";
}

std::vector<std::string> readHeader(CsvParser& parser, const std::string& path) {
  std::vector<std::string> names;
  std::int64_t line = 0;
  if (!parser.readRecord([&](std::string_view f, bool) { names.emplace_back(f); }, line))
    throw std::runtime_error("CSV file \"" + path +
                             "\" is empty; its first line must name the columns");
  return names;
}

}  // namespace orv::pump
