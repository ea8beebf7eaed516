// Config.GetConnectionInfo, Config.Backup, Config.Export, Config.Import: what an operator
// needs besides the configuration itself (which database is open, a safe copy, moving a
// configuration between the embedded and the shared store).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/version.h"
#include "os/new_file.h"
#include "os/read_file.h"
#include "server/change_log.h"
#include "server/config_document.h"
#include "server/functions/handler.h"
#include "server/sql/upgrade.h"
#include "storage/sqlite_backup.h"

namespace orv::server {
namespace {

// The number of the newest committed change, read under the lock like any read.
int64_t changeSequence(CommandHandler& h) {
  return h.snapshot([](storage::Database& db) { return changes::newestSequence(db); });
}

// The server's working directory is not the caller's: a relative path would land
// somewhere the caller did not mean.
std::string absoluteFileParam(const Params& p) {
  std::string file = p.text("FILE");
  if (file.empty()) throw std::runtime_error("No FILE given: name the file as an absolute path.");
  // The system would stop at the NUL and act on another file than the one named.
  if (file.find('\0') != std::string::npos)
    throw std::runtime_error("FILE must not contain a NUL character.");
  if (file[0] != '/')
    throw std::runtime_error("FILE must be an absolute path (the server does not share the " +
                             std::string("caller's working directory): \"") + file + "\"");
  return file;
}

// A document larger than this is refused before it is read: the whole configuration of a
// user is a few MiB, and the import holds the document in memory (its rows are read from
// it as they are loaded).
constexpr size_t kMaxDocumentBytes = 128u << 20;

std::string documentTooLarge(const std::string& path) {
  return "Cannot import \"" + path + "\": the file is larger than " +
         std::to_string(kMaxDocumentBytes >> 20) +
         " MiB, more than any export. Nothing was changed.";
}

std::string readDocument(const std::string& path) {
  try {
    return os::readRegularFile(path, kMaxDocumentBytes);
  } catch (const os::FileTooLarge&) {
    throw CommandHandler::LongCallError(documentTooLarge(path));
  } catch (const std::exception& e) {
    throw CommandHandler::LongCallError(e.what());
  }
}

const ConnectionInfo& openConnection(CommandHandler& h) {
  const auto& info = h.store().connectionInfo();
  if (!info)
    throw storage::StorageError(
        "The configuration database is not open; call Config.SetConnection first.");
  return *info;
}

const std::vector<rpc::FieldDef> kConnectionInfoFields{
    {"ConfigType", FT::String, 16},      {"Location", FT::WideString, 1024},
    {"SchemaVersion", FT::Integer},      {"ServerVersion", FT::String, 32},
    {"ProcessID", FT::Integer},          {"Clients", FT::Integer},
    {"ChangeSequence", FT::LargeInt},    {"Notifications", FT::WideString, 1024},
    {"StoreError", FT::WideString, 1024}};

void getConnectionInfo(CommandHandler& h, Value& result) {
  const auto& info = h.store().connectionInfo();
  // Reading the sequence needs the lock. While a configuration transaction or a long call
  // holds it, the status still answers (for the holder too), without the sequence.
  // A store that fails is what the status must show, not a reason to fail it: the sequence
  // is then unknown and StoreError says why.
  std::optional<int64_t> sequence;
  if (info && !h.store().locked()) {
    try {
      sequence = changeSequence(h);
      h.changes().storeAnswered();
    } catch (const std::exception& e) {
      h.changes().storeFailed(e.what());
    }
  }
  // How other servers' changes reach this one's waiters (PostgreSQL only).
  describeConnection(info, h.clientCount(), sequence, h.changes().notificationState(), result,
                     h.changes().storeProblem());
}

using LongJob = CommandHandler::LongJob;

std::string cannotWrite(const std::string& path, int err) {
  return "Cannot write \"" + path + "\": " + std::strerror(err);
}

// The export goes to its file as it is written, so that it is never held whole.
void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(cannotWrite(path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::function<std::string(const std::string&)> failsAs(std::string prefix, std::string suffix) {
  return [prefix = std::move(prefix), suffix = std::move(suffix)](const std::string& why) {
    std::string text = why;
    if (!text.empty() && text.back() != '.') text += '.';
    return prefix + text + suffix;
  };
}

std::string keepsItsWords(const std::string& why) {
  return why;
}

LongJob backup(CommandHandler& h, const Params& p) {
  std::string file = absoluteFileParam(p);
  const ConnectionInfo& info = openConnection(h);
  if (info.databaseFile.empty())
    throw std::runtime_error(
        "Config.Backup copies the embedded (SQLite) configuration only. For PostgreSQL use "
        "pg_dump, or Config.Export for a portable copy of the configuration.");
  // The copy reads on a connection of its own, outside the lock: it sees committed data
  // only, also while a client holds a configuration transaction.
  return {[file, source = info.databaseFile](storage::Database*, const std::atomic<bool>& stop) {
            os::createNewFile(file, [&](const std::string& temp) {
              storage::sqlite::backupDatabase(source, temp, &stop);
            });
          },
          keepsItsWords};
}

LongJob exportConfig(CommandHandler& h, const Params& p) {
  std::string file = absoluteFileParam(p);
  const ConnectionInfo& info = openConnection(h);
  // Refused before the work, so that a taken name costs nothing.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0)
    throw std::runtime_error("The file \"" + file + "\" already exists; name a new file.");
  return {[file, type = info.configType](storage::Database* db, const std::atomic<bool>&) {
            const DocumentOrigin origin{type, std::string("orv5_srvr ") + common::programVersion()};
            os::createNewFile(file, [&](const std::string& temp) {
              int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
              if (fd < 0) throw std::runtime_error(cannotWrite(file, errno));
              try {
                exportConfiguration(*db, origin,
                                    [&](std::string_view piece) { writeAll(fd, piece, file); });
              } catch (...) {
                ::close(fd);
                throw;
              }
              if (::close(fd) != 0) throw std::runtime_error(cannotWrite(file, errno));
            });
          },
          keepsItsWords};
}

LongJob importConfig(CommandHandler& h, const Params& p) {
  std::string file = absoluteFileParam(p);
  openConnection(h);
  return {[file](storage::Database* db, const std::atomic<bool>&) {
            const std::string text = readDocument(file);
            ConfigurationDocument document(text, schema::currentVersion(), *db);
            document.replaceConfiguration(*db);
          },
          failsAs("Cannot import \"" + file + "\": ", " Nothing was changed.")};
}

}  // namespace

void describeConnection(const std::optional<ConnectionInfo>& info, int clients,
                        std::optional<int64_t> sequence, const std::string& notifications,
                        rpc::Value& result, const std::string& storeError) {
  rpc::Dataset ds(kConnectionInfoFields);
  if (info) {
    ds.pushText(info->configType);
    ds.pushText(info->location);
    ds.pushInt(info->schemaVersion);
  } else {
    ds.pushNull();
    ds.pushNull();
    ds.pushNull();
  }
  ds.pushText(common::programVersion());
  ds.pushInt(::getpid());
  ds.pushInt(clients);
  if (sequence)
    ds.pushInt(*sequence);
  else
    ds.pushNull();
  for (const std::string* text : {&notifications, &storeError}) {
    if (text->empty())
      ds.pushNull();
    else
      ds.pushText(*text);
  }
  result = std::move(ds);
}

void registerConfigAdminFunctions(CommandHandler& h) {
  h.add("Config.GetConnectionInfo",
        about("Tells which configuration database is open, and the server's version, process "
              "and clients."),
        {}, returnsDataset(kConnectionInfoFields),
        [&h](const Caller&, const Params&, Value& result) { getConnectionInfo(h, result); });
  const std::vector<rpc::ParamSpec> file{
      required(text("FILE",
                    "an absolute path on the server's machine; the file must not exist "
                    "yet"))};
  using Access = CommandHandler::LongAccess;
  h.addLong("Config.Backup",
            about("Copies the open embedded (SQLite) configuration database into a new file.",
                  "Fails on PostgreSQL. The copy sees committed data only."),
            file, returnsNothing(), Access::None, [&h](const Params& p) { return backup(h, p); });
  h.addLong("Config.Export",
            about("Writes the whole configuration as a JSON document into a new file."), file,
            returnsNothing(), Access::Snapshot,
            [&h](const Params& p) { return exportConfig(h, p); });
  h.addLong("Config.Import",
            about("Replaces the whole configuration with a document Config.Export wrote.",
                  "In one transaction: on any failure nothing is changed."),
            {required(text("FILE",
                           "an absolute path on the server's machine to a document "
                           "Config.Export wrote"))},
            returnsNothing(), Access::Change, [&h](const Params& p) { return importConfig(h, p); });
}

}  // namespace orv::server
