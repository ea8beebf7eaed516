// Small queries on a MariaDB connection and reading the server's messages about rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/mariadb_client.h"

namespace orv::pump {

using storage::mariadb::errorText;
using storage::mariadb::exec;
using storage::mariadb::Result;
using storage::mariadb::Statement;

// '...' with the server's escaping (ANSI_QUOTES leaves single quotes for strings).
std::string literal(MYSQL* c, std::string_view s);

// A small query, read whole: its rows as texts (NULL is an empty text, with `nulls` telling
// them apart when asked).
struct Rows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;
};

Rows query(MYSQL* c, const std::string& sql);

// Names the column in a server message that quotes it ('qty' or `db`.`t`.`qty`).
std::string withColumn(std::string msg, const std::vector<std::string>& names);

// Server errors that belong to one row's values or keys; any other error would fail every
// row alike and ends the transfer.
bool rowError(unsigned err);

// The connection itself is gone: nothing more can be sent on it.
inline bool connectionLost(unsigned err) {
  return err == 2006 || err == 2013;
}

}  // namespace orv::pump
