// The few libpq calls every part of the PostgreSQL connection makes: a statement that must
// succeed, a value of a result, and the error texts of a failed one.
#pragma once

#include <stdexcept>
#include <string>

#include "storage/libpq.h"

namespace orv::pump {

using storage::pg::oneLine;
using storage::pg::pq;
using storage::pg::Result;

inline std::string errorText(const PGresult* r, PGconn* c) {
  return storage::pg::errorText(c, r);
}

inline std::string sqlState(const PGresult* r) {
  const char* s = r ? pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

inline Result exec(PGconn* c, const std::string& sql, ExecStatusType expected = PGRES_COMMAND_OK) {
  Result r(pq().PQexec(c, sql.c_str()));
  if (!r || pq().PQresultStatus(r.get()) != expected)
    throw std::runtime_error(errorText(r.get(), c));
  return r;
}

inline std::string value(const Result& r, int row, int col) {
  return pq().PQgetvalue(r.get(), row, col);
}

inline void drainResults(PGconn* c) {
  while (PGresult* r = pq().PQgetResult(c)) pq().PQclear(r);
}

}  // namespace orv::pump
