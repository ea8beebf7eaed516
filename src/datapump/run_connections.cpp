#include "datapump/run_connections.h"

#include <cassert>
#include <stdexcept>

#include "datapump/engine/password_storage.h"
#include "datapump/output.h"

namespace orv::pump {

RunConnections::RunConnections(PumpProject* project, Output& output)
    : project_(project), output_(output) {
  assert(project && "RunConnections needs a project");
  if (!project) throw std::logic_error("RunConnections needs a project");
}

RunConnections::~RunConnections() {
  closeAll();
}

void RunConnections::closeAll() {
  for (auto* c : {&source_, &destination_}) {
    if (*c) {
      try {
        (*c)->disconnect();
      } catch (...) {
      }
      c->reset();
    }
  }
}

ConnectionType RunConnections::connectionType(ConnectionSide side) const {
  ConnectionType t =
      side == ConnectionSide::Source ? project_->sourceType : project_->destinationType;
  if (t == ConnectionType::Unknown) throw std::runtime_error("Unknown DB type in pump-project");
  return t;
}

std::unique_ptr<Connection> RunConnections::createConnection(ConnectionSide side) {
  const bool src = side == ConnectionSide::Source;
  const std::string p = src ? "SRC_" : "DEST_";
  std::unique_ptr<Connection> conn;
  try {
    conn = connectionFactory().makeConnection(connectionType(side));
  } catch (...) {
    output_.message(src ? "Unknown source database type - cannot connect."
                        : "Unknown destination database type - cannot connect.");
    throw;
  }
  const NameValueList& settings = src ? project_->sourceSettings : project_->destinationSettings;
  const NameValueList& details =
      src ? project_->sourceCommandLineDetails : project_->destinationCommandLineDetails;
  switch (conn->parameterStyle()) {
    case ParameterStyle::StoredPassword:
      conn->settings().database = settings.value(p + "CONNECT");
      if (src ? project_->sourceNoObjectDelimiter : project_->destinationNoObjectDelimiter)
        conn->settings().params.setValue(kNoObjectDelimiter, "1");
      conn->settings().userName = settings.value(p + "USER");
      conn->settings().password = passwordStorageDecode(settings.value(p + "PASS"));
      break;
    case ParameterStyle::FileOrDirectory:
      conn->settings().database = settings.value(p + "CONNECT");
      if (src ? project_->sourceNoObjectDelimiter : project_->destinationNoObjectDelimiter)
        conn->settings().params.setValue(kNoObjectDelimiter, "1");
      conn->settings().params.setValue(kNoQuoteDelimiter, "1");
      if (!src) conn->settings().params.setValue(kCreateMissingFile, "1");
      break;
    case ParameterStyle::ServerDetails:
      conn->settings().params = details;
      conn->settings().host = details.value(p + "HOST");
      conn->settings().database = details.value(p + "DATABASE");
      conn->settings().userName = details.value(p + "USER");
      conn->settings().password = details.value(p + "PASS");
  }
  return conn;
}

void RunConnections::createConnections() {
  closeAll();
  source_ = createConnection(ConnectionSide::Source);
  destination_ = createConnection(ConnectionSide::Destination);
}

void RunConnections::connect() {
  createConnections();
  output_.message("Attemping to connect to source database (" + source_->description() + ")...");
  try {
    source_->connect();
    output_.message("Connect succeeded!");
  } catch (const std::exception& e) {
    output_.message(std::string("Source connection failed: ") + e.what());
    throw std::runtime_error(whereItFailed(e.what(), "source", source_->description()));
  }
  output_.message("Attemping to connect to destination database (" + destination_->description() +
                  ")...");
  try {
    destination_->connect();
    output_.message("Connect succeeded!");
  } catch (const std::exception& e) {
    output_.message(std::string("Destination connection failed: ") + e.what());
    throw std::runtime_error(whereItFailed(e.what(), "destination", destination_->description()));
  }
}

bool RunConnections::testConnections() {
  createConnections();
  bool allGood = true;
  struct Side {
    Connection* conn;
    const char* attempt;
    const char* failed;
  };
  for (const Side& s : {Side{source_.get(), "Attemping to connect to source database (",
                             "Source connection failed: "},
                        Side{destination_.get(), "Attemping to connect to destination database (",
                             "Destination connection failed: "}}) {
    output_.message(s.attempt + s.conn->description() + ")...");
    try {
      s.conn->connect();
      s.conn->abandon();  // a test leaves no new database file behind
      output_.message("Connect and disconnect succeeded!");
    } catch (const std::exception& e) {
      allGood = false;
      output_.message(s.failed + std::string(e.what()));
    }
  }
  return allGood;
}

bool readsCommandLineDetails(ConnectionType type) {
  if (type == ConnectionType::Unknown) return false;
  try {
    return connectionFactory().makeConnection(type)->parameterStyle() ==
           ParameterStyle::ServerDetails;
  } catch (const std::exception&) {
    return false;  // an unknown type is reported when the connections are built
  }
}

}  // namespace orv::pump
