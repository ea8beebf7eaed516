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
};

struct PumpProject {
  // Replaces the project with the file's; throws a message naming the file and what is
  // wrong with it.
  void loadFromFile(const std::string& fileName);

  std::vector<std::unique_ptr<PumpTransfer>> transfers;
  NameValueList options;
  ConnectionType sourceType = ConnectionType::Unknown;
  ConnectionType destinationType = ConnectionType::Unknown;
  NameValueList sourceSettings, destinationSettings;
  NameValueList sourceCommandLineDetails, destinationCommandLineDetails;
  bool sourceNoObjectDelimiter = false;
  bool destinationNoObjectDelimiter = false;
};

// Reads a connection type given by number or by name ("sqlite", "postgresql", "csv");
// any name it does not know is the unknown type.
ConnectionType connectionTypeFromName(std::string_view name);

}  // namespace orv::pump
