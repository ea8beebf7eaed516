/*
 * Turns a loaded project into a source and a destination connection. The side's type selects the
 * connection through the factory, and that connection's parameter style decides whether the
 * project's settings or its command-line details fill it. Both connect and testConnections rebuild
 * the pair before opening anything, so raw pointers to earlier connections dangle afterwards. The
 * project is held by plain pointer and not owned, so it must outlive its use here.
 */
#include "datapump/connections.h"

#include <cassert>
#include <stdexcept>

#include "datapump/engine/password_storage.h"
#include "datapump/output.h"

using namespace orv::pump;

Connections::Connections(PumpProject* project) : project(project) {
  // The assert stops a debug build; with NDEBUG set, the throw below does the job.
  assert(project && "TConnections needs a project");
  if (!project) throw std::logic_error("TConnections needs a project");
}

Connections::~Connections() {
  closeAll();
}

// Swallows errors because the destructor calls it, and so that a source that fails to disconnect
// does not keep the destination open.
void Connections::closeAll() {
  for (auto* c : {&source, &destination}) {
    if (*c) {
      try {
        (*c)->disconnect();
      } catch (...) {
      }
      // Outside the try, so the connection is destroyed even if disconnect threw.
      c->reset();
    }
  }
}

ConnectionType Connections::connectionType(ConnectionSide side) const {
  ConnectionType t =
      side == ConnectionSide::Source ? project->sourceType : project->destinationType;
  if (t == ConnectionType::Unknown)
    throw std::runtime_error("Unknown DB type in pump-project");
  return t;
}

std::unique_ptr<Connection> Connections::createConnection(ConnectionSide side) {
  const bool src = side == ConnectionSide::Source;
  const std::string p = src ? "SRC_" : "DEST_";
  std::unique_ptr<Connection> conn;
  // Covers both the Unknown check in connectionType and the factory's own refusal; the log line
  // names the side, and the original exception goes on to the caller.
  try {
    conn = connectionFactory().makeConnection(connectionType(side));
  } catch (...) {
    logMessage(src ? "Unknown source database type - cannot connect."
                   : "Unknown destination database type - cannot connect.");
    throw;
  }
  const StringList& settings = src ? project->sourceSettings : project->destinationSettings;
  const StringList& details =
      src ? project->sourceCommandLineDetails : project->destinationCommandLineDetails;
  switch (conn->parameterStyle()) {
    case ParameterStyle::StoredPassword:
      conn->database = settings.value(p + "CONNECT");
      if (src ? project->sourceNoObjectDelimiter : project->destinationNoObjectDelimiter)
        conn->params.setValue(kNoObjectDelimiter, "1");
      conn->userName = settings.value(p + "USER");
      // The password in the settings is in stored form and must be decoded, unlike the one from
      // the command-line details, which is used as it stands.
      conn->password = passwordStorageDecode(settings.value(p + "PASS"));
      break;
    case ParameterStyle::FileOrDirectory:
      conn->database = settings.value(p + "CONNECT");
      if (src ? project->sourceNoObjectDelimiter : project->destinationNoObjectDelimiter)
        conn->params.setValue(kNoObjectDelimiter, "1");
      conn->params.setValue(kNoQuoteDelimiter, "1");
      // Set for the destination alone, so a mistyped source path does not ask for a new file.
      if (!src) conn->params.setValue(kCreateMissingFile, "1");
      break;
    case ParameterStyle::ServerDetails:
      // Params receives the entire details list; the four prefixed entries, such as SRC_HOST, also
      // fill the connection's own fields.
      conn->params.assign(details);
      conn->host = details.value(p + "HOST");
      conn->database = details.value(p + "DATABASE");
      conn->userName = details.value(p + "USER");
      conn->password = details.value(p + "PASS");
  }
  return conn;
}

void Connections::createConnections() {
  closeAll();
  // If building the destination throws, the source stays built but unopened until the next
  // closeAll.
  source = createConnection(ConnectionSide::Source);
  destination = createConnection(ConnectionSide::Destination);
}

void Connections::connect() {
  createConnections();
  logMessage("Attemping to connect to source database (" + source->description() + ")...");
  try {
    source->connect();
    logMessage("Connect succeeded!");
  } catch (const std::exception& e) {
    logMessage(std::string("Source connection failed: ") + e.what());
    throw;
  }
  logMessage("Attemping to connect to destination database (" + destination->description() +
             ")...");
  try {
    // A failure here leaves the source open; it is closed by the next rebuild or by the
    // destructor.
    destination->connect();
    logMessage("Connect succeeded!");
  } catch (const std::exception& e) {
    logMessage(std::string("Destination connection failed: ") + e.what());
    throw;
  }
}

bool Connections::testConnections() {
  createConnections();
  bool allGood = true;
  struct Side {
    Connection* conn;
    const char* attempt;
    const char* failed;
  };
  // The try sits inside the loop, so a failed source does not keep the destination from being
  // tested.
  for (const Side& s : {Side{source.get(), "Attemping to connect to source database (",
                             "Source connection failed: "},
                        Side{destination.get(), "Attemping to connect to destination database (",
                             "Destination connection failed: "}}) {
    logMessage(s.attempt + s.conn->description() + ")...");
    try {
      s.conn->connect();
      s.conn->abandon();  // a test leaves no new database file behind
      logMessage("Connect and disconnect succeeded!");
    } catch (const std::exception& e) {
      allGood = false;
      logMessage(s.failed + std::string(e.what()));
    }
  }
  return allGood;
}

bool readsCommandLineDetails(ConnectionType type) {
  if (type == ConnectionType::Unknown) return false;
  try {
    // Builds a temporary connection just to ask its parameter style; it is never opened.
    return connectionFactory().makeConnection(type)->parameterStyle() ==
           ParameterStyle::ServerDetails;
  } catch (const std::exception&) {
    return false;  // an unknown type is reported when the connections are built
  }
}
