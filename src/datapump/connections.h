// Builds the source and destination connections of a loaded project, configured the way
// each connection type reads its settings, and opens or tests them.
#pragma once

#include <memory>

#include "datapump/connections/connection.h"
#include "datapump/engine/pump_project.h"

enum class TConnectionSide { Source, Destination };

class TConnections {
 public:
  explicit TConnections(orv5::TDataPumpProject* project);
  TConnections(const TConnections&) = delete;
  TConnections& operator=(const TConnections&) = delete;
  // Closes both connections, ignoring errors.
  ~TConnections();

  void CreateConnections();
  // Opens the source, then the destination; throws on the first failure.
  void Connect();
  // Opens and closes each connection, reporting each outcome; true when both worked.
  // Throws only when the connections cannot be created.
  bool TestConnections();
  orv5::TORV_ConnectionType GetConnectionType(TConnectionSide side) const;

  orv5::TDataPumpProject* Project;
  std::unique_ptr<orv5::TORV_Connection> Source;
  std::unique_ptr<orv5::TORV_Connection> Destination;

 private:
  std::unique_ptr<orv5::TORV_Connection> CreateConnection(TConnectionSide side);
  void CloseAll();
};

// True when a connection of this type is configured from the project's command-line
// details (rather than from its settings).
bool ReadsCommandLineDetails(orv5::TORV_ConnectionType type);
