// Whole databases shaped like real applications' (declared types and defaults as tools and
// hand-written schemas leave them, dates as texts, keys and foreign keys) moved around all
// three database engines with `*`: every move finishes, every value arrives exactly or
// its row is a rejection naming the row and the column, and every object a destination
// refuses is named.
#include <algorithm>

#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

// A small shop as an application on SQLite writes it.
constexpr const char* kShop[] = {
    "CREATE TABLE Customer (CustomerId INTEGER PRIMARY KEY AUTOINCREMENT, "
    "FirstName NVARCHAR(40) NOT NULL, Email NVARCHAR(60) DEFAULT '', "
    "Created TIMESTAMP DEFAULT CURRENT_TIMESTAMP, Active BOOLEAN DEFAULT 1)",
    "CREATE TABLE Invoice (InvoiceId INTEGER PRIMARY KEY AUTOINCREMENT, "
    "CustomerId INTEGER NOT NULL REFERENCES Customer (CustomerId), "
    "InvoiceDate DATETIME NOT NULL DEFAULT 0, BillingCity NVARCHAR(40), "
    "Total NUMERIC(10,2) NOT NULL DEFAULT '0.00')",
    "CREATE INDEX IFK_InvoiceCustomerId ON Invoice (CustomerId)",
    "CREATE TABLE Job (id INTEGER PRIMARY KEY, StartTime DATETIME DEFAULT 0, EndTime DATETIME, "
    "Notes TEXT)",
    "INSERT INTO Customer VALUES (1, 'Luís', 'luis@example.com', '2009-01-01 00:00:00', 1), "
    "(2, 'Leonie', NULL, '2010-03-11 10:00:00', 0), (3, '渡辺', '', '2011-12-31 23:59:59', 1)",
    "INSERT INTO Invoice VALUES (1, 1, '2009-01-01 00:00:00', 'Stuttgart', 1.98), "
    "(2, 2, '2009-01-02 00:00:00', 'Oslo', 3.96), (3, 3, '2009-01-03 00:00:00', NULL, 0)",
    // What users typed into a DATETIME column that SQLite keeps as text.
    "INSERT INTO Job VALUES (1, '2024-02-29 13:14:15', '2024-02-29 14:00:00', 'plain'), "
    "(2, 'now', NULL, 'a date word'), (3, '2024-02-29 13:14:15+05:30', NULL, 'an offset'), "
    "(4, 'infinity', NULL, 'a real value'), (5, NULL, NULL, replace(printf('%.2000c', 'x'), 'x', "
    "'long text '))",
};

class RealWorldTest : public PumpProjectTest {
 protected:
  PgDatabase pg;
  MariaDatabase my;

  void makeShop() {
    SqliteDb shop(dir / "shop.db");
    for (const char* sql : kShop) shop.exec(sql);
  }
};

TEST_F(RealWorldTest, AnApplicationsSqliteDatabaseGoesRoundAllEngines) {
  REQUIRE_PG(pg);
  REQUIRE_MARIADB(my);
  makeShop();
  const std::string create = R"({"CREATE_TABLES":"1"})";
  const std::string all = oneTransfer("*", "*");

  // SQLite -> PostgreSQL: the date word and the offset are refused by name; the default
  // PostgreSQL will not take is left out, and the rest of the schema arrives.
  RunResult toPg =
      run(project(sqliteSide("Source", dir / "shop.db"), pgSide("Destination", pg), all, create));
  ASSERT_EQ(toPg.status, 0) << toPg.output;
  EXPECT_TRUE(contains(toPg.output, "Row with id=2 rejected: column \"StartTime\"")) << toPg.output;
  EXPECT_TRUE(contains(toPg.output, "Row with id=3 rejected: column \"StartTime\"")) << toPg.output;
  EXPECT_TRUE(contains(toPg.output, "Left out of \"Invoice\"")) << toPg.output;
  EXPECT_TRUE(contains(toPg.output, "Left out of \"Job\"")) << toPg.output;
  EXPECT_TRUE(contains(toPg.output, "schema objects were left out")) << toPg.output;
  EXPECT_EQ(pg.rows("SELECT id, \"StartTime\" FROM \"Job\" ORDER BY id"),
            (std::vector<std::string>{"1|2024-02-29 13:14:15", "4|infinity", "5|<null>"}));
  EXPECT_EQ(pg.scalar("SELECT sum(\"Total\") FROM \"Invoice\""), "5.94");
  EXPECT_EQ(pg.scalar("SELECT \"FirstName\" FROM \"Customer\" WHERE \"CustomerId\" = 3"), "渡辺");

  // PostgreSQL -> MariaDB: infinity has no MariaDB form and is refused by name; the rest
  // arrives, keys and foreign keys included.
  RunResult toMy = run(project(pgSide("Source", pg), my.side("Destination"), all, create));
  ASSERT_EQ(toMy.status, 0) << toMy.output;
  EXPECT_TRUE(contains(toMy.output, "Row with id=4 rejected: column \"StartTime\"")) << toMy.output;
  EXPECT_EQ(my.rows("SELECT CustomerId, FirstName, Email FROM Customer ORDER BY 1"),
            (std::vector<std::string>{"1|Luís|luis@example.com", "2|Leonie|<null>", "3|渡辺|"}));
  EXPECT_EQ(my.scalar("SELECT count(*) FROM information_schema.REFERENTIAL_CONSTRAINTS "
                      "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = 'Invoice'"),
            "1");
  EXPECT_EQ(my.scalar("SELECT length(Notes) FROM Job WHERE id = 5"), "20000");

  // MariaDB -> SQLite: the values come home unchanged, the times as MariaDB writes a
  // datetime(6) (the column PostgreSQL's microsecond timestamps need).
  RunResult home =
      run(project(my.side("Source"), sqliteSide("Destination", dir / "home.db"), all, create));
  ASSERT_EQ(home.status, 0) << home.output;
  SqliteDb back(dir / "home.db");
  EXPECT_EQ(back.rows("SELECT InvoiceId, CustomerId, InvoiceDate, BillingCity, Total FROM Invoice "
                      "ORDER BY 1"),
            (std::vector<std::string>{"1|1|2009-01-01 00:00:00.000000|Stuttgart|1.98",
                                      "2|2|2009-01-02 00:00:00.000000|Oslo|3.96",
                                      "3|3|2009-01-03 00:00:00.000000|<null>|0.0"}));
  EXPECT_EQ(back.rows("SELECT id, StartTime, EndTime FROM Job ORDER BY id"),
            (std::vector<std::string>{"1|2024-02-29 13:14:15.000000|2024-02-29 14:00:00.000000",
                                      "5|<null>|<null>"}));
}

}  // namespace
