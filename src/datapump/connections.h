// Builds the source and destination connections of a loaded project, configured the way
// each connection type reads its settings, and opens or tests them.
#pragma once

#include <memory>

#include "datapump/connections/connection.h"
#include "datapump/engine/pump_project.h"

enum class ConnectionSide { Source, Destination };

class Connections {
 public:
  explicit Connections(orv::pump::PumpProject* project);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  // Closes both connections, ignoring errors.
  ~Connections();

  void createConnections();
  // Opens the source, then the destination; throws on the first failure.
  void connect();
  // Opens and closes each connection, reporting each outcome; true when both worked.
  // Throws only when the connections cannot be created.
  bool testConnections();
  orv::pump::ConnectionType connectionType(ConnectionSide side) const;

  orv::pump::PumpProject* project;
  std::unique_ptr<orv::pump::Connection> source;
  std::unique_ptr<orv::pump::Connection> destination;

 private:
  std::unique_ptr<orv::pump::Connection> createConnection(ConnectionSide side);
  void closeAll();
};

// True when a connection of this type is configured from the project's command-line
// details (rather than from its settings).
bool readsCommandLineDetails(orv::pump::ConnectionType type);
