/*
 * Database operations shared by both drivers, built on the virtual execute() and query(), and the
 * wording of waits.
 */
#include "storage/database.h"

namespace orv::storage {

void Database::savepoint(std::string_view name) {
  execute("SAVEPOINT " + std::string(name));
}

void Database::releaseSavepoint(std::string_view name) {
  execute("RELEASE SAVEPOINT " + std::string(name));
}

void Database::rollbackToSavepoint(std::string_view name) {
  // The savepoint itself survives this, so it can be rolled back to again and still needs its
  // release.
  execute("ROLLBACK TO SAVEPOINT " + std::string(name));
}

std::optional<int64_t> Database::queryInt(std::string_view sql, const Binds& binds) {
  auto rows = query(sql, binds);
  if (!rows->next() || rows->isNull(0)) return std::nullopt;
  return rows->getInt(0);
}

bool Database::exists(std::string_view sql, const Binds& binds) {
  return query(sql, binds)->next();
}

}  // namespace orv::storage

namespace orv::storage {

std::string waitText(std::chrono::milliseconds bound) {
  auto ms = bound.count();
  // 5000 gives "5 s", 1500 gives "1500 ms", 0 gives "0 s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace orv::storage
