// A saved data pump project: the two connections' settings, the engine's options and the
// ordered transfers. Loaded from the JSON project file; see docs/datapump.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datapump/connections/connection.h"
#include "datapump/connections/string_list.h"

namespace orv5 {

class TDataPumpTransfer {
 public:
  std::string SourceName;       // a table, or a query (SELECT / WITH ...)
  std::string DestinationName;  // a table
  TStringList Messages;         // the engine's lines for this transfer
};

class TDataPumpProject {
 public:
  // Replaces the project with the file's; throws a message naming the file and what is
  // wrong with it.
  void LoadFromFile(const std::string& fileName);

  std::vector<std::unique_ptr<TDataPumpTransfer>> Transfers;
  TStringList Options;
  TORV_ConnectionType SourceType = TORV_ConnectionType::Unknown;
  TORV_ConnectionType DestinationType = TORV_ConnectionType::Unknown;
  TStringList SourceSettings, DestinationSettings;
  TStringList SourceCommandLineDetails, DestinationCommandLineDetails;
  bool SourceNoObjectDelimiter = false;
  bool DestinationNoObjectDelimiter = false;
};

// Reads a connection type given by number or by name ("sqlite", "postgresql", "csv");
// any name it does not know is the unknown type.
TORV_ConnectionType ConnectionTypeFromName(std::string_view name);

}  // namespace orv5
