// CSV connections: the database setting names a directory, a table is the file <name>.csv in it.
// Files are RFC 4180 with a header line of column names; as in PostgreSQL's CSV format
// an unquoted empty field is NULL and a quoted one ("") the empty text. Binary values are
// written as \x and hex digits, numbers in the shortest form that reads back exactly.
//
// A load is transactional in the way a file can be: rows are appended from a buffer,
// a commit flushes them, a rollback cuts the file back to its committed length, and a
// new or emptied file is written under a temporary name until its first commit.
#include "datapump/connections/connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "datapump/connections/csv/files.h"
#include "datapump/connections/csv/reader.h"
#include "datapump/connections/csv/writer.h"
#include "datapump/connections/names.h"

namespace orv::pump {
namespace {

class CsvConnection : public Connection {
 public:
  CsvConnection() : Connection(Capabilities{}) {}
  std::string description() const override {
    return "CSV directory \"" + settings_.database + "\"";
  }

  void connect() override {
    if (settings_.database.empty())
      throw std::runtime_error("No CSV directory given (set SRC_CONNECT or DEST_CONNECT)");
    struct stat st;
    if (::stat(settings_.database.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error("CSV directory \"" + settings_.database + "\" does not exist");
    connected_ = true;
  }
  void disconnect() override { connected_ = false; }
  bool connected() const override { return connected_; }

  std::unique_ptr<RowReader> openReader(const std::string& sourceName,
                                        const ReadOptions& /*options*/) override {
    check();
    return openCsvReader(settings_.database, sourceName);
  }

  std::unique_ptr<RowWriter> openWriter(const std::string& tableName,
                                        const std::vector<Column>& sourceColumns,
                                        const WriteOptions& options) override {
    check();
    if (options.onConflict != OnConflict::Error)
      throw std::runtime_error("ON_CONFLICT " + std::string(onConflictName(options.onConflict)) +
                               " needs a destination table with a primary key; \"" + tableName +
                               ".csv\" is a file without keys");
    return openCsvWriter(settings_.database, tableName, sourceColumns, options);
  }

  std::unique_ptr<Connection> newLike() const override {
    auto c = std::make_unique<CsvConnection>();
    c->settings_ = settings_;
    return c;
  }

  // Every regular file named <table>.csv; files have no foreign keys.
  std::vector<TableRef> listTables(const std::string& schema) override {
    check();
    if (!schema.empty())
      throw std::runtime_error("A CSV directory has no schemas; use \"*\" for all its files");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(settings_.database.c_str()), ::closedir);
    if (!dir)
      throw std::runtime_error("CSV directory \"" + settings_.database + "\": " + sysError());
    std::vector<TableRef> tables;
    while (dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name.size() <= 4 || name[0] == '.' || name.compare(name.size() - 4, 4, ".csv") != 0)
        continue;
      struct stat st;
      if (::stat((settings_.database + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      tables.push_back(
          {name.substr(0, name.size() - 4), {}, static_cast<std::int64_t>(st.st_size), false, ""});
    }
    std::sort(tables.begin(), tables.end(),
              [](const TableRef& a, const TableRef& b) { return a.name < b.name; });
    return tables;
  }

 private:
  void check() const {
    if (!connected_) throw std::runtime_error("Connection to " + description() + " is not open");
  }
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<Connection> makeCsvConnection() {
  return std::make_unique<CsvConnection>();
}

}  // namespace orv::pump
