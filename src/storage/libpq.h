// libpq for both programs: loaded on first use, one owner type per handle, and one way of
// turning its failures into a message.
//
// libpq is opened with dlopen when a PostgreSQL database is first used, not when the process
// starts: with the TLS, Kerberos and LDAP libraries it pulls in it is most of the dynamic
// loader's work at start-up, and an embedded configuration or a file-to-file pump run never
// needs it.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::storage::pg {

#define ORV5_LIBPQ_FUNCTIONS(X) \
  X(PQcancel)                   \
  X(PQclear)                    \
  X(PQcmdTuples)                \
  X(PQconndefaults)             \
  X(PQconnectdbParams)          \
  X(PQconnectPoll)              \
  X(PQconnectStart)             \
  X(PQconnectStartParams)       \
  X(PQconninfoFree)             \
  X(PQconninfoParse)            \
  X(PQconsumeInput)             \
  X(PQdb)                       \
  X(PQdescribePrepared)         \
  X(PQerrorMessage)             \
  X(PQexec)                     \
  X(PQexecParams)               \
  X(PQexecPrepared)             \
  X(PQfinish)                   \
  X(PQflush)                    \
  X(PQfmod)                     \
  X(PQfname)                    \
  X(PQfreeCancel)               \
  X(PQfreemem)                  \
  X(PQftype)                    \
  X(PQgetCancel)                \
  X(PQgetCopyData)              \
  X(PQgetisnull)                \
  X(PQgetlength)                \
  X(PQgetResult)                \
  X(PQgetvalue)                 \
  X(PQhost)                     \
  X(PQisBusy)                   \
  X(PQnfields)                  \
  X(PQnotifies)                 \
  X(PQntuples)                  \
  X(PQport)                     \
  X(PQprepare)                  \
  X(PQputCopyData)              \
  X(PQputCopyEnd)               \
  X(PQreset)                    \
  X(PQresultErrorField)         \
  X(PQresultErrorMessage)       \
  X(PQresultStatus)             \
  X(PQsendPrepare)              \
  X(PQsendQuery)                \
  X(PQsendQueryParams)          \
  X(PQsendQueryPrepared)        \
  X(PQsetNoticeProcessor)       \
  X(PQsetNoticeReceiver)        \
  X(PQsocket)                   \
  X(PQstatus)                   \
  X(PQtransactionStatus)

// The libpq functions this project calls, resolved once: call them as `pq().PQexec(...)`.
struct Api {
#define ORV5_DECLARE(name) decltype(&::name) name = nullptr;
  ORV5_LIBPQ_FUNCTIONS(ORV5_DECLARE)
#undef ORV5_DECLARE
};

// Loads libpq on first use; throws StorageError when it cannot, and the next call tries again.
const Api& pq();

struct ResultDeleter {
  void operator()(PGresult* r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnectionDeleter {
  void operator()(PGconn* c) const { pq().PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

// libpq's messages span lines (with tab-indented hints); a log line or an answer wants one.
std::string oneLine(std::string_view text);

// The database's own words for a failure: the result's message with its detail in brackets,
// else the connection's message on one line.
std::string errorText(PGconn* conn, const PGresult* res);

// Where the connection was told to go, "host=H port=P dbname=D": the values of its connection
// string (or service, or environment), so a pooler is named as the pooler, not as the database
// behind it. Never a password.
std::string givenAddress(PGconn* conn);

// From now on the server's messages on `conn` go to the program's log (common/log.h), one
// line each, instead of libpq's bare lines on standard error: a WARNING always, a NOTICE
// (a schema step's "does not exist, skipping") only in the verbose log.
void logNotices(PGconn* conn);

// Every occurrence of each non-empty secret in `text` becomes "***": libpq may quote what
// it was given back in its messages.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

using Settings = std::vector<std::pair<std::string, std::string>>;

// Connects with keyword/value settings (`expandDbname`: the dbname setting may itself be a
// connection string or URI). Throws StorageError with libpq's message on one line, with the
// password settings, and `secrets`, masked.
Connection connect(const Settings& settings, bool expandDbname,
                   const std::vector<std::string>& secrets = {});

// The same for a connection string or URI; `extra` settings override the string's.
Connection connect(const std::string& conninfo, const Settings& extra = {});

// Whether the connection string or URI (or the environment, PG<NAME>) sets `keyword`.
bool setsKeyword(const std::string& conninfo, std::string_view keyword);

}  // namespace orv::storage::pg
