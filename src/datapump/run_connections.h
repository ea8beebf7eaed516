// Builds the source and destination connections of a loaded project, configured the way
// each connection type reads its settings, and opens or tests them.
#pragma once

#include <memory>

#include "datapump/connections/connection.h"
#include "datapump/engine/pump_project.h"
#include "datapump/output.h"

namespace orv::pump {

enum class ConnectionSide { Source, Destination };

class RunConnections {
 public:
  RunConnections(const PumpProject& project, Output& output);
  RunConnections(const RunConnections&) = delete;
  RunConnections& operator=(const RunConnections&) = delete;
  // Closes both connections, ignoring errors.
  ~RunConnections();

  void createConnections();
  // Opens the source, then the destination; throws on the first failure.
  void connect();
  // Opens and closes each connection, reporting each outcome; true when both worked.
  // Throws only when the connections cannot be created.
  bool testConnections();
  ConnectionType connectionType(ConnectionSide side) const;

  // Null until the connections are created.
  Connection* source() const { return source_.get(); }
  Connection* destination() const { return destination_.get(); }

 private:
  const ProjectConnection& projectSide(ConnectionSide side) const;
  std::unique_ptr<Connection> createConnection(ConnectionSide side);
  void closeAll();

  const PumpProject& project_;
  Output& output_;
  std::unique_ptr<Connection> source_;
  std::unique_ptr<Connection> destination_;
};

}  // namespace orv::pump
