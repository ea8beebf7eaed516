#include "datapump/run_connections.h"

#include <stdexcept>

#include "datapump/engine/password_storage.h"
#include "datapump/output.h"

namespace orv::pump {

RunConnections::RunConnections(const PumpProject& project, Output& output)
    : project_(project), output_(output) {}

RunConnections::~RunConnections() {
  closeAll();
}

// Runs from the destructor too, where an escaping exception would end the program, so errors from
// disconnect are dropped. Sides that are already null are skipped, which allows repeated calls.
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
  ConnectionType t = projectSide(side).type;
  if (t == ConnectionType::Unknown) throw std::runtime_error("Unknown DB type in pump-project");
  return t;
}

const ProjectConnection& RunConnections::projectSide(ConnectionSide side) const {
  return side == ConnectionSide::Source ? project_.source : project_.destination;
}

std::unique_ptr<Connection> RunConnections::createConnection(ConnectionSide side) {
  const bool src = side == ConnectionSide::Source;
  std::unique_ptr<Connection> conn;
  try {
    // An Unknown type throws from connectionType inside this block, so it is logged with its side
    // just like a type the factory refuses, and the exception then goes on to the caller.
    conn = connectionFactory().makeConnection(connectionType(side));
  } catch (...) {
    output_.message(src ? "Unknown source database type - cannot connect."
                        : "Unknown destination database type - cannot connect.");
    throw;
  }
  const ProjectConnection& s = projectSide(side);
  ConnectionSettings& settings = conn->settings();
  switch (findConnectionType(s.type)->style) {
    case ParameterStyle::StoredPassword:
      settings.database = s.settings.database;
      settings.noObjectDelimiter = s.noObjectDelimiter;
      settings.userName = s.settings.userName;
      // The decoded password goes into the connection's settings; the project keeps the stored
      // form.
      settings.password = passwordStorageDecode(s.settings.password);
      break;
    case ParameterStyle::FileOrDirectory:
      settings.database = s.settings.database;
      settings.noObjectDelimiter = s.noObjectDelimiter;
      settings.noQuoteDelimiter = true;
      // A missing destination file may be created, but a missing source is not asked for, as it
      // would have no rows to read.
      settings.createMissingFile = !src;
      break;
    case ParameterStyle::ServerDetails:
      // Assigns through the reference, so this replaces the connection's settings as a whole
      // rather than field by field.
      settings = s.commandLineDetails;
  }
  return conn;
}

void RunConnections::createConnections() {
  // The old pair is closed before a new one is built. If the destination cannot be created, the
  // new source stays in place until the next closeAll.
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
    // The log has the plain error by now; the exception carries the text from whereItFailed, which
    // is given the side and its description.
    throw std::runtime_error(whereItFailed(e.what(), "source", source_->description()));
  }
  output_.message("Attemping to connect to destination database (" + destination_->description() +
                  ")...");
  try {
    destination_->connect();
    output_.message("Connect succeeded!");
  } catch (const std::exception& e) {
    output_.message(std::string("Destination connection failed: ") + e.what());
    // The source is still open at this point and is closed by the destructor or the next
    // createConnections.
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
      // Why a test failed is its answer: shown without -v too.
      output_.message(s.failed + std::string(e.what()), true);
    }
  }
  return allGood;
}

}  // namespace orv::pump
