// A saved data pump project: the two connections' settings, the engine's options and the
// ordered transfers. Loaded from the JSON project file; see docs/datapump.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datapump/connections/connection.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

struct PumpTransfer {
  std::string sourceName;             // a table, or a query (SELECT / WITH ...)
  std::string destinationName;        // a table
  std::vector<std::string> messages;  // the engine's lines for this transfer
  // Read the source table's own rows only (its inheritance children are transfers too).
  bool ownRowsOnly = false;
  // A SQLite virtual table's CREATE VIRTUAL TABLE (TableRef::virtualSql).
  std::string virtualSql = {};
};

// One side of a project, read once when the project loads.
struct ProjectConnection {
  ConnectionType type = ConnectionType::Unknown;
  // "…Settings": CONNECT as the database (a file, a directory or a connection string), USER,
  // and PASS in its stored form (decoded only when the connection is built).
  ConnectionSettings settings;
  // "…CommandLineDetails": HOST, DATABASE, USER, PASS, and every other entry as a keyword.
  ConnectionSettings commandLineDetails;
  bool hasCommandLineDetails = false;  // the object has at least one entry
  bool noObjectDelimiter = false;      // "…NoObjectDelimiter"
};

struct PumpProject {
  // Replaces the project with the file's; throws a message naming the file and what is
  // wrong with it.
  void loadFromFile(const std::string& fileName);

  std::vector<std::unique_ptr<PumpTransfer>> transfers;
  NameValueList options;
  // Keys of the file that the pump does not know (a typo, or another program's), each with
  // the closest known one: shown as warnings, as the run goes on without them.
  std::vector<std::string> warnings;
  ProjectConnection source, destination;
};

}  // namespace orv::pump
