#include "datapump/connections.h"

#include <cassert>
#include <stdexcept>

#include "datapump/engine/password_storage.h"
#include "datapump/output.h"

using namespace orv5;

TConnections::TConnections(TDataPumpProject* project) : Project(project) {
  assert(project && "TConnections needs a project");
  if (!project) throw std::logic_error("TConnections needs a project");
}

TConnections::~TConnections() {
  CloseAll();
}

void TConnections::CloseAll() {
  for (auto* c : {&Source, &Destination}) {
    if (*c) {
      try {
        (*c)->Disconnect();
      } catch (...) {
      }
      c->reset();
    }
  }
}

TORV_ConnectionType TConnections::GetConnectionType(TConnectionSide side) const {
  TORV_ConnectionType t =
      side == TConnectionSide::Source ? Project->SourceType : Project->DestinationType;
  if (t == TORV_ConnectionType::Unknown)
    throw std::runtime_error("Unknown DB type in pump-project");
  return t;
}

std::unique_ptr<TORV_Connection> TConnections::CreateConnection(TConnectionSide side) {
  const bool src = side == TConnectionSide::Source;
  const std::string p = src ? "SRC_" : "DEST_";
  std::unique_ptr<TORV_Connection> conn;
  try {
    conn = ConnectivityFactory().GetConnection(GetConnectionType(side));
  } catch (...) {
    LogMessage(src ? "Unknown source database type - cannot connect."
                   : "Unknown destination database type - cannot connect.");
    throw;
  }
  const TStringList& settings = src ? Project->SourceSettings : Project->DestinationSettings;
  const TStringList& details =
      src ? Project->SourceCommandLineDetails : Project->DestinationCommandLineDetails;
  switch (conn->ParameterStyle()) {
    case 0:
      conn->Database = settings.Value(p + "CONNECT");
      if (src ? Project->SourceNoObjectDelimiter : Project->DestinationNoObjectDelimiter)
        conn->Params.SetValue(kNoObjectDelimiter, "1");
      conn->UserName = settings.Value(p + "USER");
      conn->Password = PasswordStorageDecode(settings.Value(p + "PASS"));
      break;
    case 3:
      conn->Database = settings.Value(p + "CONNECT");
      if (src ? Project->SourceNoObjectDelimiter : Project->DestinationNoObjectDelimiter)
        conn->Params.SetValue(kNoObjectDelimiter, "1");
      conn->Params.SetValue(kNoQuoteDelimiter, "1");
      if (!src) conn->Params.SetValue(kCreateMissingFile, "1");
      break;
    default:
      conn->Params.Assign(details);
      conn->Host = details.Value(p + "HOST");
      conn->Database = details.Value(p + "DATABASE");
      conn->UserName = details.Value(p + "USER");
      conn->Password = details.Value(p + "PASS");
  }
  return conn;
}

void TConnections::CreateConnections() {
  CloseAll();
  Source = CreateConnection(TConnectionSide::Source);
  Destination = CreateConnection(TConnectionSide::Destination);
}

void TConnections::Connect() {
  CreateConnections();
  LogMessage("Attemping to connect to source database (" + Source->Description() + ")...");
  try {
    Source->Connect();
    LogMessage("Connect succeeded!");
  } catch (const std::exception& e) {
    LogMessage(std::string("Source connection failed: ") + e.what());
    throw;
  }
  LogMessage("Attemping to connect to destination database (" + Destination->Description() +
             ")...");
  try {
    Destination->Connect();
    LogMessage("Connect succeeded!");
  } catch (const std::exception& e) {
    LogMessage(std::string("Destination connection failed: ") + e.what());
    throw;
  }
}

bool TConnections::TestConnections() {
  CreateConnections();
  bool allGood = true;
  struct Side {
    TORV_Connection* conn;
    const char* attempt;
    const char* failed;
  };
  for (const Side& s : {Side{Source.get(), "Attemping to connect to source database (",
                             "Source connection failed: "},
                        Side{Destination.get(), "Attemping to connect to destination database (",
                             "Destination connection failed: "}}) {
    LogMessage(s.attempt + s.conn->Description() + ")...");
    try {
      s.conn->Connect();
      s.conn->Abandon();  // a test leaves no new database file behind
      LogMessage("Connect and disconnect succeeded!");
    } catch (const std::exception& e) {
      allGood = false;
      LogMessage(s.failed + std::string(e.what()));
    }
  }
  return allGood;
}

bool ReadsCommandLineDetails(TORV_ConnectionType type) {
  if (type == TORV_ConnectionType::Unknown) return false;
  try {
    int style = ConnectivityFactory().GetConnection(type)->ParameterStyle();
    return style != 0 && style != 3;
  } catch (const std::exception&) {
    return false;  // an unknown type is reported when the connections are built
  }
}
