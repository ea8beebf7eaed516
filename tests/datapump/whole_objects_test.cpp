// A whole database (`*`) moves with what makes it work besides its tables: between two
// databases of one engine the destination's own schema dump reads as the source's (apart
// from the documented differences) and each object behaves as there; across engines each
// object is carried or named in the log.
#include <cstdio>

#include "tests/support/files.h"
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

// A small database of each engine holding the objects a whole move must carry.
constexpr const char* kSqliteObjects[] = {
    "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)",
    "CREATE TABLE log (id INTEGER PRIMARY KEY, item INTEGER, what TEXT)",
    "CREATE VIRTUAL TABLE notes USING fts5(title, body)",
    "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID, STRICT",
    "INSERT INTO kv VALUES ('a', 1)",
    "CREATE VIEW stocked AS SELECT id, name FROM item WHERE qty > 0",
    "CREATE VIEW stocked_count AS SELECT count(*) AS n FROM stocked",
    "CREATE TRIGGER item_added AFTER INSERT ON item BEGIN INSERT INTO log (item, what) "
    "VALUES (new.id, 'added'); END",
    "INSERT INTO item VALUES (1, 'nut', 5), (2, 'bolt', 0)",
    "INSERT INTO notes VALUES ('first', 'the quick brown fox'), ('second', 'lazy dogs sleep')",
};

// The order is part of the list, since later statements use what earlier ones made. btree_gist
// comes before room because the exclusion there needs its GiST equality for int. a and b draw from
// one sequence started at 100: a's two rows take 100 and 101, b's take 102 and 103, so the next
// value is 104. The trigger on a is created after its rows, which leaves their touched NULL. The
// materialized view is made after m's rows, so it holds a sum per date.
constexpr const char* kPgObjects[] = {
    "CREATE EXTENSION btree_gist",
    "CREATE SEQUENCE shared_seq START 100",
    "CREATE TABLE a (id int PRIMARY KEY DEFAULT nextval('shared_seq'), name text COLLATE \"C\", "
    "touched timestamptz)",
    "CREATE TABLE b (id int PRIMARY KEY DEFAULT nextval('shared_seq'), u int, "
    "UNIQUE NULLS NOT DISTINCT (u))",
    "CREATE UNLOGGED TABLE scratch (k int)",
    "CREATE TABLE room (id serial PRIMARY KEY, room int, during tsrange, "
    "EXCLUDE USING gist (room WITH =, during WITH &&))",
    "CREATE TABLE m (id int, d date NOT NULL, v int, PRIMARY KEY (id, d)) PARTITION BY RANGE (d)",
    "CREATE TABLE m_2023 PARTITION OF m FOR VALUES FROM ('2023-01-01') TO ('2024-01-01')",
    "CREATE TABLE m_2024 PARTITION OF m FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')",
    "CREATE INDEX m_v ON m (v)",
    // What one partition has of its own.
    "CREATE TABLE ref (id int PRIMARY KEY)",
    "INSERT INTO ref VALUES (1), (2)",
    "CREATE INDEX m_2023_v_id ON m_2023 (v, id)",
    "ALTER TABLE m_2024 ADD CONSTRAINT m_2024_ref FOREIGN KEY (v) REFERENCES ref (id)",
    "CREATE TABLE parent (id int, note text) WITH (fillfactor = 70)",
    "CREATE TABLE child (extra int) INHERITS (parent)",
    "INSERT INTO a (name) VALUES ('x'), ('y')",
    "INSERT INTO b (u) VALUES (1), (NULL)",
    "INSERT INTO room (room, during) VALUES (1, '[2024-01-01 10:00, 2024-01-01 11:00)')",
    "INSERT INTO m VALUES (1, '2023-05-01', 1), (2, '2024-05-01', 2)",
    "INSERT INTO parent VALUES (1, 'p')",
    "INSERT INTO child VALUES (2, 'c', 9)",
    "CREATE FUNCTION twice(int) RETURNS int LANGUAGE sql AS 'SELECT $1 * 2'",
    "CREATE VIEW av AS SELECT id, twice(id) AS d, name FROM a WHERE id > 100",
    "CREATE VIEW avv WITH (security_barrier) AS SELECT count(*) AS n FROM av",
    "COMMENT ON VIEW avv IS 'how many'",
    "ALTER TABLE b ENABLE ROW LEVEL SECURITY",
    "CREATE POLICY b_some ON b FOR SELECT TO PUBLIC USING (u IS NOT NULL)",
    "CREATE TABLE audit (id int, what text)",
    "CREATE RULE no_delete AS ON DELETE TO audit DO INSTEAD NOTHING",
    "CREATE MATERIALIZED VIEW mv AS SELECT d, sum(v) AS s FROM m GROUP BY d",
    "CREATE UNIQUE INDEX mv_d ON mv (d)",
    "CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS "
    "$$BEGIN NEW.touched := now(); RETURN NEW; END$$",
    "CREATE TRIGGER a_touch BEFORE INSERT OR UPDATE ON a FOR EACH ROW EXECUTE FUNCTION touch()",
};

// What a PostgreSQL source has that no destination gets, each to be named in the log.
constexpr const char* kPgLeftOut[] = {
    "CREATE TYPE used AS ENUM ('a', 'b')",
    "CREATE TABLE t (id int PRIMARY KEY, u int, k used)",
    "INSERT INTO t VALUES (1, 1, 'a')",
    "CREATE FUNCTION on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$",
    "CREATE EVENT TRIGGER ddl_watch ON ddl_command_end EXECUTE FUNCTION on_ddl()",
    "CREATE PUBLICATION pub_t FOR TABLE t",
    "CREATE SUBSCRIPTION sub_off CONNECTION 'dbname=nowhere' PUBLICATION pub_t "
    "WITH (connect = false, slot_name = NONE)",
    "CREATE TYPE pair AS (x int, y int)",
    "CREATE TYPE floatrange AS RANGE (subtype = float8)",
    "CREATE TYPE mood AS ENUM ('sad', 'ok')",
    "CREATE DOMAIN posint AS int CHECK (VALUE > 0)",
    "CREATE FUNCTION twice(int) RETURNS int LANGUAGE sql AS 'SELECT $1 * 2'",
    "COMMENT ON FUNCTION twice(int) IS 'doubles'",
    "CREATE SEQUENCE counter",
    "COMMENT ON SEQUENCE counter IS 'counts'",
    "ALTER TABLE t ENABLE ROW LEVEL SECURITY",
    "CREATE POLICY t_some ON t USING (u > 0)",
    "COMMENT ON POLICY t_some ON t IS 'some'",
    "CREATE SCHEMA other",
    "CREATE FUNCTION other.thrice(int) RETURNS int LANGUAGE sql AS 'SELECT $1 * 3'",
};

// item gets its rows before the trigger exists, so log is empty in the source and a row in the
// copy's log would mean the load fired the trigger. changed is given an old fixed time, so that a
// later ON UPDATE shows. The two sales rows fall into different partitions: 1999 into p0, 2020
// into pmax.
constexpr const char* kMariaObjects[] = {
    "CREATE TABLE item (id int PRIMARY KEY AUTO_INCREMENT, name varchar(20), qty int DEFAULT 0, "
    "changed timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp())",
    "CREATE TABLE log (id int PRIMARY KEY AUTO_INCREMENT, item int, what varchar(20))",
    "CREATE TABLE sales (id int, y int, PRIMARY KEY (id, y)) PARTITION BY RANGE (y) "
    "(PARTITION p0 VALUES LESS THAN (2000), PARTITION pmax VALUES LESS THAN MAXVALUE)",
    "INSERT INTO item (name, qty, changed) VALUES ('nut', 5, '2020-01-01 00:00:00'), "
    "('bolt', 0, '2020-01-01 00:00:00')",
    "INSERT INTO sales VALUES (1, 1999), (2, 2020)",
    "CREATE VIEW stocked AS SELECT id, name FROM item WHERE qty > 0",
    "CREATE TRIGGER item_added AFTER INSERT ON item FOR EACH ROW INSERT INTO log (item, what) "
    "VALUES (NEW.id, 'added')",
};

// Gives the tests one way to move a whole database, a second for repeating the move into the same
// destination, and two ways to judge it. Within one engine the tests compare definitions, by
// schemaDump() for PostgreSQL, and then exercise the objects; across engines they pass the log to
// expectNamed(). An object that is left out does not fail the run, so a zero exit status says
// nothing about it and the log must be read too.
class WholeObjectsTest : public PumpProjectTest {
 protected:
  const std::string all = oneTransfer("*", "*");
  const std::string create = R"({"CREATE_TABLES":"1"})";

  RunResult move(const std::string& from, const std::string& to) {
    return run(project(from, to, all, create));
  }

  // Again into the same destination: the rows that resume are left alone, the others loaded
  // anew.
  RunResult rerun(const std::string& from, const std::string& to) {
    return run(project(from, to, all, R"({"CREATE_TABLES":"1","RESUME":"1","EMPTY_TABLES":"1"})"));
  }

  // Each entry is looked up as a substring, so it may stop before the reason or cover just the
  // engine's own error text; order and repeats are not checked. EXPECT rather than ASSERT lets one
  // run report every missing line.
  static void expectNamed(const RunResult& r, const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  }

  // pg_dump --schema-only, without its per-run \restrict key.
  static std::string schemaDump(const PgDatabase& db) {
    // The values go through a shell, hence the quoting. Error output is merged in, so a pg_dump
    // that fails shows its message in the comparison.
    std::string cmd = "pg_dump --schema-only -h " + shellQuote(db.host()) + " -p " +
                      shellQuote(db.port()) + " -U " + shellQuote(db.user()) + " " +
                      shellQuote(db.name()) + " 2>&1";
    std::string out, line;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
      line = buf;
      // rfind from position 0 can match only at the start, which makes it a test for a prefix: the
      // words elsewhere in a line do not drop it.
      if (line.rfind("\\restrict", 0) != 0 && line.rfind("\\unrestrict", 0) != 0) out += line;
    }
    pclose(p);
    return out;
  }
};

TEST_F(WholeObjectsTest, SqliteToSqliteCarriesViewsTriggersAndFullTextTables) {
  {
    SqliteDb src(dir / "src.db");
    // item_added exists before item's rows go in, so the source's log already holds two rows. The
    // copy must have exactly these; a trigger firing during the load would add two more.
    for (const char* sql : kSqliteObjects) src.exec(sql);
  }
  RunResult r = move(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "d.db"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "Left out")) << r.output;
  // The shadow tables are the module's: they are not transfers of their own.
  EXPECT_TRUE(contains(r.output, "\"*\" stands for 4 tables: item, kv, log, notes")) << r.output;
  SqliteDb src(dir / "src.db"), dst(dir / "d.db");
  // The name pattern notes% takes in the shadow tables fts5 makes for notes, so their definitions
  // are compared along with the virtual table's.
  const std::string objects =
      "SELECT type, name, sql FROM sqlite_master WHERE type IN ('view', 'trigger') OR sql LIKE "
      "'CREATE VIRTUAL%' OR name LIKE 'notes%' ORDER BY name";
  EXPECT_EQ(dst.rows(objects), src.rows(objects));
  // The load fired nothing; the trigger fires on a new row, the views read the loaded rows,
  // and the full-text table answers from what was loaded through it.
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM log"), "2");
  dst.exec("INSERT INTO item VALUES (3, 'washer', 7)");
  EXPECT_EQ(dst.rows("SELECT item, what FROM log WHERE item = 3"),
            (std::vector<std::string>{"3|added"}));
  EXPECT_EQ(dst.scalar("SELECT n FROM stocked_count"), "2");
  // MATCH asks the full-text index, so rows copied without being indexed would not be found.
  EXPECT_EQ(dst.rows("SELECT title FROM notes WHERE notes MATCH 'quick'"),
            (std::vector<std::string>{"first"}));
  // The table options too: no rowid, and a STRICT column refuses a text.
  EXPECT_EQ(dst.scalar("SELECT \"wr\" || \"strict\" FROM pragma_table_list WHERE name = 'kv'"),
            "11");
  // An ordinary INTEGER column would keep this text as it is; the refusal shows that STRICT
  // arrived.
  EXPECT_THROW(dst.exec("INSERT INTO kv VALUES ('b', 'not a number')"), std::exception);

  // A rerun finds the objects made and leaves them as they are.
  RunResult again =
      rerun(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "d.db"));
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(contains(again.output, "Left out")) << again.output;
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM notes WHERE notes MATCH 'quick'"), "1");
}

TEST_F(WholeObjectsTest, SqliteObjectsAreNamedWhereAnotherEngineGetsTheTables) {
  PgDatabase pg;
  MariaDatabase my;
  REQUIRE_PG(pg);
  REQUIRE_MARIADB(my);
  {
    SqliteDb src(dir / "src.db");
    for (const char* sql : kSqliteObjects) src.exec(sql);
  }
  // PostgreSQL and MariaDB both get the same source and must give the same lines; the entries end
  // at the colon where the reason is left open.
  for (const std::string& to : {pgSide("Destination", pg), my.side("Destination")}) {
    RunResult r = move(sqliteSide("Source", dir / "src.db"), to);
    ASSERT_EQ(r.status, 0) << r.output;
    expectNamed(r, {"Left out of the database: view \"stocked\": ",
                    "Left out of the database: view \"stocked_count\": ",
                    "Left out of \"item\": trigger \"item_added\": ",
                    "Left out of \"notes\": virtual table (fts5): ",
                    "its rows go into a plain table with the destination's full-text index"});
    // notes_content is one of the tables fts5 keeps for itself. Its name in the log would mean it
    // was taken for a table of the user.
    EXPECT_FALSE(contains(r.output, "notes_content")) << r.output;
  }
  // The full-text search answers there through the destination's own index.
  EXPECT_EQ(pg.scalar("SELECT title FROM notes WHERE to_tsvector('simple', coalesce(title, '') "
                      "|| ' ' || coalesce(body, '')) @@ 'quick'"),
            "first");
  // The search above also works without an index, so the index is looked up by name.
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'notes_fts'"), "1");
  // MATCH ... AGAINST fails here unless a FULLTEXT index covers these very columns, so the answer
  // proves the index too.
  EXPECT_EQ(my.scalar("SELECT title FROM notes WHERE MATCH (title, body) AGAINST ('quick')"),
            "first");
}

TEST_F(WholeObjectsTest, PostgresToPostgresReadsTheSameAndBehavesTheSame) {
  PgDatabase src, dst;
  REQUIRE_PG(src);
  for (const char* sql : kPgObjects) src.exec(sql);
  RunResult r = move(pgSide("Source", src), pgSide("Destination", dst));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "Left out")) << r.output;
  // Whatever pg_dump writes counts here: storage options, view options and comments, the policy,
  // and the index and foreign key that one partition has of its own.
  EXPECT_EQ(schemaDump(dst), schemaDump(src));

  // The load fired no trigger; sequences go on past the source's values.
  EXPECT_EQ(dst.scalar("SELECT count(touched) FROM a"), "0");
  // The source used 100 to 103 for a and b, so the shared sequence must go on at 104. The t shows
  // that the trigger fires again on a new row.
  EXPECT_EQ(dst.scalar("INSERT INTO a (name) VALUES ('z') RETURNING id, touched IS NOT NULL"),
            "104|t");
  // room has a sequence of its own, at 1 after one row, hence 2. The same hours in another room
  // are no overlap.
  EXPECT_EQ(dst.scalar("INSERT INTO room (room, during) VALUES (2, '[2024-01-01 10:00, "
                       "2024-01-01 11:00)') RETURNING id"),
            "2");
  // The exclusion refuses an overlap, the unique key a second NULL.
  EXPECT_THROW(
      dst.exec(
          "INSERT INTO room (room, during) VALUES (1, '[2024-01-01 10:30, 2024-01-01 12:00)')"),
      std::exception);
  // b already holds a NULL. Without NULLS NOT DISTINCT a unique key would let in another.
  EXPECT_THROW(dst.exec("INSERT INTO b (u) VALUES (NULL)"), std::exception);
  // The partition takes its rows; the parent counts its child's; the views read the rows.
  dst.exec("INSERT INTO m VALUES (3, '2023-07-01', 5)");
  // One row came with the load, and the new one, dated 2023-07-01, was routed here by the parent.
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM m_2023"), "2");
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM parent"), "2");
  // 1 + 2 = 3: the row with v = 5 came after the view was filled and is not in it until a refresh.
  // An unfilled view would raise an error instead.
  EXPECT_EQ(dst.scalar("SELECT sum(s) FROM mv"), "3");
  // av keeps ids above 100, which leaves out 100 and counts 101 and the new 104.
  EXPECT_EQ(dst.scalar("SELECT n FROM avv"), "2");

  RunResult again = rerun(pgSide("Source", src), pgSide("Destination", dst));
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(contains(again.output, "Left out")) << again.output;
}

// A view the destination refuses (over a table of a schema the move leaves behind) is a
// line, and the rest of the move goes on.
TEST_F(WholeObjectsTest, AnObjectTheDestinationRefusesIsNamedAndTheMoveGoesOn) {
  PgDatabase src, dst;
  REQUIRE_PG(src);
  src.exec("CREATE SCHEMA other");
  src.exec("CREATE TABLE other.o (id int)");
  src.exec("CREATE TABLE t (id int PRIMARY KEY)");
  src.exec("INSERT INTO t VALUES (1), (2)");
  // PostgreSQL checks a view's tables when the view is created, so this one cannot be made where
  // other.o is absent.
  src.exec("CREATE VIEW elsewhere AS SELECT id FROM other.o");
  src.exec("CREATE VIEW plain AS SELECT id FROM t");
  RunResult r = move(pgSide("Source", src), pgSide("Destination", dst));
  ASSERT_EQ(r.status, 0) << r.output;
  expectNamed(r, {"Left out of the database: view \"elsewhere\": ",
                  "relation \"other.o\" does not exist", "1 schema object was left out"});
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM plain"), "2");
}

TEST_F(WholeObjectsTest, PostgresObjectsAreNamedWhereAnotherEngineGetsTheTables) {
  PgDatabase src;
  MariaDatabase my;
  REQUIRE_PG(src);
  REQUIRE_MARIADB(my);
  for (const char* sql : kPgObjects) src.exec(sql);
  for (const std::string& to : {sqliteSide("Destination", dir / "d.db"), my.side("Destination")}) {
    RunResult r = move(pgSide("Source", src), to);
    ASSERT_EQ(r.status, 0) << r.output;
    // Three kinds of loss are named: whole objects, properties of a table that arrives without
    // them, and what a single partition has of its own. b_u_key and room_room_during_excl are
    // names PostgreSQL builds from table and columns, as the statements give none.
    expectNamed(
        r, {"Left out of the database: extension \"btree_gist\": ",
            "Left out of the database: sequence \"shared_seq\": ",
            "Left out of the database: function \"twice(integer)\": ",
            "Left out of the database: view \"av\": ",
            "Left out of the database: materialized view \"mv\": ",
            "Left out of \"a\": trigger \"a_touch\": ",
            "Left out of \"b\": row level security \"enabled\": ",
            "Left out of \"b\": policy \"b_some\": ", "Left out of \"audit\": rule \"no_delete\": ",
            "Left out of \"a\": collation \"C\" of column \"name\": ",
            "Left out of \"b\": NULLS NOT DISTINCT of unique index \"b_u_key\": ",
            "Left out of \"scratch\": UNLOGGED: ",
            "Left out of \"room\": exclusion constraint room_room_during_excl",
            "Left out of \"m\": partitioning (RANGE (d)): the rows go into one plain table",
            "Left out of \"m\": partition m_2023 (FOR VALUES FROM ('2023-01-01') TO",
            "Left out of \"m\": index m_2023_v_id of partition m_2023: ",
            "Left out of \"m\": foreign key m_2024_ref of partition m_2024: ",
            "Left out of \"child\": inheritance from parent: "});
    // The rows of both partitions, one from each, arrive together in the one table m.
    EXPECT_TRUE(contains(r.output, "\"m\" -> \"m\": Rows: 2, errors: 0")) << r.output;
  }
}

TEST_F(WholeObjectsTest, PostgresObjectsNoDestinationGetsAreNamedEverywhere) {
  PgDatabase src, dst;
  MariaDatabase my;
  REQUIRE_PG(src);
  REQUIRE_MARIADB(my);
  // A database with a subscription cannot be dropped; this one needs no server to go.
  struct DropSubscription {
    // A reference to the database, so this object must be destroyed first. Being declared after
    // src, it is, also when an ASSERT returns early.
    PgDatabase& db;
    // IF EXISTS covers a test that stops before the subscription is made. slot_name = NONE in its
    // definition is what lets the drop go without contacting a publisher.
    ~DropSubscription() { db.exec("DROP SUBSCRIPTION IF EXISTS sub_off"); }
  } dropSubscription{src};
  for (const char* sql : kPgLeftOut) src.exec(sql);
  // These hold for all three destinations, PostgreSQL included, so the loop below uses one list.
  // The policy t_some itself is carried to PostgreSQL; what is lost there is its comment.
  const std::vector<std::string> named = {
      "Left out of the database: event trigger \"ddl_watch\": ",
      "Left out of the database: publication \"pub_t\": ",
      "Left out of the database: subscription \"sub_off\": ",
      "Left out of the database: composite type \"pair\": ",
      "Left out of the database: range type \"floatrange\": ",
      "Left out of the database: enum type \"mood\": ",
      "Left out of the database: domain \"posint\": ",
      "Left out of the database: comment of function \"twice(integer)\": ",
      "Left out of the database: comment of sequence \"counter\": ",
      "Left out of \"t\": comment of policy \"t_some\": ",
      "Left out of the database: function \"other.thrice(integer)\": it is in schema \"other\"",
  };
  for (const std::string& to : {pgSide("Destination", dst), sqliteSide("Destination", dir / "d.db"),
                                my.side("Destination")}) {
    RunResult r = move(pgSide("Source", src), to);
    ASSERT_EQ(r.status, 0) << r.output;
    expectNamed(r, named);
    // A type a moved column has is the column's, not left out; a range type's constructors
    // are the type's.
    EXPECT_FALSE(contains(r.output, "\"used\"")) << r.output;
    EXPECT_FALSE(contains(r.output, "floatrange(")) << r.output;
    EXPECT_TRUE(contains(r.output, "\"t\" -> \"t\": Rows: 1, errors: 0")) << r.output;
  }
  // Into PostgreSQL the rest is carried as before.
  EXPECT_EQ(dst.scalar("SELECT twice(2)"), "4");
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM pg_policy WHERE polname = 't_some'"), "1");
}

TEST_F(WholeObjectsTest, MariaDbToMariaDbReadsTheSameAndBehavesTheSame) {
  MariaDatabase src, dst;
  REQUIRE_MARIADB(src);
  for (const char* sql : kMariaObjects) src.exec(sql);
  RunResult r = move(src.side("Source"), dst.side("Destination"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "Left out")) << r.output;
  // The documented difference: the created tables' collation.
  auto showTable = [](MariaDatabase& db, const std::string& t) {
    // The row holds the table's name and its statement joined by |. The statement also shows the
    // next AUTO_INCREMENT value, so the counters are compared too.
    std::string text = db.rows("SHOW CREATE TABLE " + t).at(0);
    for (const char* collation : {"utf8mb4_nopad_bin", "utf8mb4_bin"})
      for (std::size_t at; (at = text.find(collation)) != std::string::npos;)
        text.replace(at, std::string(collation).size(), "COLLATION");
    return text;
  };
  for (const char* t : {"item", "log", "sales"}) EXPECT_EQ(showTable(dst, t), showTable(src, t));
  auto showView = [](MariaDatabase& db) {
    std::string text = db.rows("SHOW CREATE VIEW stocked").at(0);
    // MariaDB writes the tables of a view with their database in front, so each side's own name is
    // replaced before the two texts are compared.
    for (std::size_t at; (at = text.find(db.name())) != std::string::npos;)
      text.replace(at, db.name().size(), "DB");
    return text.substr(0, text.find("|utf8"));  // the creating session's character set aside
  };
  EXPECT_EQ(showView(dst), showView(src));
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM log"), "0");
  dst.exec("INSERT INTO item (name, qty) VALUES ('washer', 7)");
  EXPECT_EQ(dst.rows("SELECT item, what FROM log"), (std::vector<std::string>{"3|added"}));
  // The time was fixed in 2020, so a later one shows that ON UPDATE came along with the column.
  dst.exec("UPDATE item SET qty = 6 WHERE id = 1");
  EXPECT_EQ(dst.scalar("SELECT changed > '2020-01-01' FROM item WHERE id = 1"), "1");
  // Of the two rows only the one for 1999 is below 2000; 2020 lies in pmax. A table without
  // partitions would have no entry named p0.
  EXPECT_EQ(dst.scalar("SELECT TABLE_ROWS FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA "
                       "= DATABASE() AND TABLE_NAME = 'sales' AND PARTITION_NAME = 'p0'"),
            "1");

  RunResult again = rerun(src.side("Source"), dst.side("Destination"));
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(contains(again.output, "Left out")) << again.output;
}

TEST_F(WholeObjectsTest, MariaDbObjectsAreNamedWhereAnotherEngineGetsTheTables) {
  MariaDatabase src;
  PgDatabase pg;
  REQUIRE_MARIADB(src);
  REQUIRE_PG(pg);
  for (const char* sql : kMariaObjects) src.exec(sql);
  for (const std::string& to :
       {pgSide("Destination", pg), sqliteSide("Destination", dir / "d.db")}) {
    RunResult r = move(src.side("Source"), to);
    ASSERT_EQ(r.status, 0) << r.output;
    expectNamed(r, {"Left out of the database: view \"stocked\": ",
                    "Left out of \"item\": trigger \"item_added\": ",
                    "Left out of \"sales\": partitioning (RANGE (\"y\")): "});
    // ON UPDATE is not lost on the way: it becomes a trigger, so it must not be named among the
    // losses.
    EXPECT_FALSE(contains(r.output, "ON UPDATE")) << r.output;
  }
  // ON UPDATE CURRENT_TIMESTAMP as a trigger: a changed row takes the time, a row an UPDATE
  // leaves as it was keeps its own, and so does a column the UPDATE sets itself.
  const std::string stale = "2020-01-01 00:00:00";
  pg.exec("UPDATE item SET qty = 9 WHERE id = 1");
  // qty = qty writes the row without changing it. MariaDB leaves the time alone in that case, so
  // the trigger has to tell a real change from none.
  pg.exec("UPDATE item SET qty = qty WHERE id = 2");
  // The source's time arrived as UTC, so row 2 equals the bound exactly and > gives f.
  EXPECT_EQ(pg.rows("SELECT id, changed > '" + stale + "+00' FROM item ORDER BY id"),
            (std::vector<std::string>{"1|t", "2|f"}));
  // qty changes here as well, so the trigger has cause to act; the time given in the statement
  // must win over the current one.
  pg.exec("UPDATE item SET qty = 1, changed = '2021-01-01 00:00:00+00' WHERE id = 2");
  EXPECT_EQ(pg.scalar("SELECT changed FROM item WHERE id = 2"), "2021-01-01 00:00:00+00");
  SqliteDb lite(dir / "d.db");
  lite.exec("UPDATE item SET qty = 9 WHERE id = 1");
  lite.exec("UPDATE item SET qty = qty WHERE id = 2");
  // SQLite holds the times as text, so > compares characters. That works while both have the same
  // layout and end in +00, which the third column checks for the time loaded and the one written
  // by the trigger.
  EXPECT_EQ(lite.rows("SELECT id, changed > '" + stale +
                      "+00', changed LIKE '%+00' FROM item "
                      "ORDER BY id"),
            (std::vector<std::string>{"1|1|1", "2|0|1"}));
}

}  // namespace
