// How a run ends and what it leaves: the log after a later fatal error, new SQLite
// destination files, cancellation by signal, and passwords of type 6 connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/support/pump.h"
#include "tests/support/require.h"
#include "tests/support/wait.h"

namespace {

using namespace orv::test;

class RunOutcomeTest : public PumpProjectTest {
 protected:
  PgDatabase pg;
};

TEST_F(RunOutcomeTest, RejectedRowsOfEarlierTransfersSurviveALaterFatalError) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // The id column is TEXT so that SQLite keeps '3.7' as written and the bigint column of the
    // destination is what refuses it.
    src.exec(
        "CREATE TABLE s (id TEXT, day TEXT); INSERT INTO s VALUES ('1', '2024-01-01'), "
        "('3.7', '2024-01-02'), ('4', 'never')");
  }
  // The date column makes the load use the text COPY format, where PostgreSQL itself
  // refuses the values.
  pg.exec("CREATE TABLE t (id bigint, day date)");
  // The first transfer loads and rejects rows, the second names a source table that does not
  // exist. The run must end with status 1 and still report what the first one did.
  const std::string transfers =
      R"([{"SourceName":"s","DestinationName":"t"},{"SourceName":"missing","DestinationName":"t"}])";
  RunResult r =
      run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg), transfers),
          {"-o", dir / "run.log"});
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string log = readFile(dir / "run.log");
  for (const std::string& text :
       {std::string("Row 2 rejected: column \"id\": invalid input syntax for type bigint: \"3.7\""),
        std::string(
            "Row 3 rejected: column \"day\": invalid input syntax for type date: \"never\""),
        std::string("Rows: 1, errors: 2"),
        std::string("Fatal error: Source table \"missing\" cannot be read")}) {
    EXPECT_TRUE(contains(r.output, text)) << text << "\n" << r.output;
    EXPECT_TRUE(contains(log, text)) << text << "\n" << log;
  }
  // Of the three source rows the second fails on id and the third on day, so one row is left, and
  // the fatal error after it does not take it back.
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM t"), "1");
}

TEST_F(RunOutcomeTest, NewSqliteDestinationIsKeptOnSuccessAndRemovedOnFailure) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO s VALUES (1, 'a')");
  }
  const std::string create = R"({"CREATE_TABLES":"1"})";
  RunResult r =
      run(project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "new.db"),
                  oneTransfer("s", "s"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  // The file is opened anew after the run, so the row is read from what was committed to disk; id
  // 1 and v 'a' joined give "1a".
  EXPECT_EQ(SqliteDb(dir / "new.db").scalar("SELECT id || v FROM s"), "1a");

  // A failure before the first commit leaves no file behind; a connection test neither.
  r = run(project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "gone.db"),
                  oneTransfer("nope", "s"), create));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.db-journal"));
  writeFile(dir / "t.json", project(sqliteSide("Source", dir / "src.db"),
                                    sqliteSide("Destination", dir / "gone.db"), "[]"));
  // With -t and an empty transfer list the connections are tested and nothing is moved. The status
  // is 0 although the destination file does not exist, and the test must not create it.
  EXPECT_EQ(runPump({"-t", "-input", dir / "t.json"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.db"));

  // Sources are never created, and a destination needs its directory.
  r = run(project(sqliteSide("Source", dir / "absent.db"), sqliteSide("Destination", dir / "x.db"),
                  oneTransfer("s", "s"), create));
  EXPECT_TRUE(
      contains(r.output, "SQLite database file \"" + dir / "absent.db" + "\" does not exist"))
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
  r = run(project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "no/x.db"),
                  oneTransfer("s", "s"), create));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output, "Cannot open SQLite database \"" + dir / "no/x.db")) << r.output;
}

TEST_F(RunOutcomeTest, SignalsCancelTheRunKeepingExactlyTheCommittedRows) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // Three million rows keep the run busy long enough for a signal to land in the middle of it.
    // The ids run from 1 upward without gaps, which the check of the committed rows below relies
    // on.
    src.exec(
        "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000000) "
        "INSERT INTO big SELECT i, 'row ' || i FROM n");
  }
  for (int sig : {SIGINT, SIGTERM}) {
    // Both signals use the same destination table, so the rows of the SIGINT pass must go before
    // the SIGTERM pass waits for a count other than zero.
    pg.exec("DROP TABLE IF EXISTS big");
    writeFile(dir / "p.json",
              project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                      oneTransfer("big", "big"), R"({"CREATE_TABLES":"1"})"));
    pid_t pid =
        startPump({"-r", "-input", dir / "p.json", "-commit", "1000", "-o", dir / "run.log"},
                  dir / "out.txt");
    ASSERT_GT(pid, 0);
    // Waits until some rows are committed, then stops the run.
    ASSERT_TRUE(waitUntil(
        [&] {
          try {
            return pg.scalar("SELECT count(*) FROM big") != "0";
          } catch (const std::exception&) {
            return false;  // not created yet
          }
        },
        "rows committed to big"))
        << readFile(dir / "out.txt");
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by the signal's default action would not count as exited. This shows that
    // the pump caught the signal and ended by itself, with its own status.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = readFile(dir / "out.txt"), log = readFile(dir / "run.log");
    // The count is taken after waitpid has returned, so the pump can no longer commit anything
    // between this query and the ones below.
    const std::string rows = pg.scalar("SELECT count(*) FROM big");
    ASSERT_LT(std::stoll(rows), 3000000) << "the run ended before the signal";
    // With -commit 1000 each commit adds a full thousand, so a remainder would mean that part of
    // an unfinished block was kept.
    EXPECT_EQ(std::stoll(rows) % 1000, 0) << rows;
    // Ids are unique and start at 1, so if n rows are there and none has an id above n, they are
    // exactly the first n. For 5000 rows this means ids 1 to 5000, with no gap and no later row.
    EXPECT_EQ(pg.scalar("SELECT count(*) FROM big WHERE id > " + rows), "0");
    const std::string line =
        "Run cancelled by a signal; the current transfer's uncommitted "
        "rows were rolled back; rows committed: \"big\" " +
        rows;
    EXPECT_TRUE(contains(out, line)) << out;
    EXPECT_TRUE(contains(log, line)) << log;
    // The stopped transfer is not one of the done.
    EXPECT_TRUE(contains(out, "Summary: 0 of 1 transfers done, ")) << out;
  }
}

// A one-connection server that speaks just enough of PostgreSQL's protocol to ask for a
// password in clear text and report what it got.
class PasswordCatcher {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client that connects before accept is reached
  // waits in the queue instead of being refused.
  PasswordCatcher() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes an accept that still waits, as happens on Linux when
  // no client ever came. Without it the join could wait forever.
  ~PasswordCatcher() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Filled by the server thread; it stays empty if the client leaves before it has sent a whole
  // password message.
  std::string password;

 private:
  // A single read may return fewer bytes than asked for, so this goes on until n bytes are in. It
  // gives false when the peer closes or an error comes first.
  static bool readN(int c, char* p, std::size_t n) {
    while (n) {
      ssize_t got = read(c, p, n);
      if (got <= 0) return false;
      p += got, n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Each byte goes through uint8_t first, because a plain char may be signed and a byte of 0x80 or
  // more would then fill the upper bits with ones. The bytes 0, 0, 1, 4 give 260.
  static std::uint32_t be32(const char* p) {
    return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
           (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint8_t(p[3]);
  }
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char head[4];
    // Startup message (the test turns SSL and GSS encryption off): length, then body.
    if (readN(c, head, 4)) {
      // The length in the message counts its own four bytes, so the body is four shorter.
      std::string body(be32(head) - 4, '\0');
      if (readN(c, body.data(), body.size())) {
        // An authentication request: type 'R', a length of 8 (four bytes of length and four of
        // code), and code 3, which asks for the password in clear text.
        const char askClear[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        (void)!write(c, askClear, sizeof askClear);
        char type;
        if (readN(c, &type, 1) && type == 'p' && readN(c, head, 4)) {
          std::string pw(be32(head) - 4, '\0');
          // The password arrives with a closing zero byte, which assigning from c_str() drops. It
          // is stored before the refusal goes out, so a run that reports the refusal ended after
          // the password was kept.
          if (readN(c, pw.data(), pw.size())) password = pw.c_str();
        }
        // The fields of an error response: severity, SQLSTATE and message, each closed by a zero
        // byte, and one more zero that ends the list.
        const char err[] = "ESFATAL\0C28P01\0Mpassword authentication failed\0\0";
        std::string msg = "E";
        // Of the literal's size, one byte is the leading 'E', which is sent apart, and one is the
        // zero the compiler adds; neither belongs to the body. The length field counts its own
        // four bytes but not the type byte.
        std::uint32_t n = htonl(static_cast<std::uint32_t>(4 + sizeof err - 2));
        msg.append(reinterpret_cast<const char*>(&n), 4);
        msg.append(err + 1, sizeof err - 2);
        (void)!write(c, msg.data(), msg.size());
      }
    }
    close(c);
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// Builds one side of a project for a connection given as a conninfo text or URI. For "Source" the
// settings are named SRC_CONNECT, SRC_USER and SRC_PASS, for any other side DEST_ takes the place
// of SRC_.
std::string uriSide(const std::string& side, const std::string& conninfo, const std::string& user,
                    const std::string& pass) {
  std::string p = side == "Source" ? "SRC_" : "DEST_";
  return "\"" + side + "Type\":\"postgresql-uri\",\"" + side + "Settings\":{" +
         json(p + "CONNECT") + ":" + json(conninfo) + "," + json(p + "USER") + ":" + json(user) +
         "," + json(p + "PASS") + ":" + json(pass) + "}";
}

TEST_F(RunOutcomeTest, UriConnectionsDecodeStoredPasswordsAndNeverShowThem) {
  REQUIRE_PG(pg);
  // The letter outside ASCII shows that the password's bytes pass through decoding and sending
  // unchanged.
  const std::string secret = "s3cr3t-Pässword";
  setenv("ORV5_PUMP_TEST_PASSWORD", secret.c_str(), 1);
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1), (2)");
  }
  // The decoded password is what the server is sent.
  {
    PasswordCatcher server;
    const std::string uri = "postgresql://127.0.0.1:" + std::to_string(server.port()) +
                            "/db?sslmode=disable&gssencmode=disable";
    RunResult r = run(project(sqliteSide("Source", dir / "src.db"),
                              uriSide("Destination", uri, "pump", "env:ORV5_PUMP_TEST_PASSWORD"),
                              oneTransfer("s", "s")),
                      {"-o", dir / "run.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(server.password, secret);
    EXPECT_TRUE(contains(r.output, "password authentication failed")) << r.output;
    EXPECT_FALSE(contains(r.output + readFile(dir / "run.log"), secret));
  }
  // The same forms, file: included, against the real cluster (which trusts the login).
  writeFile(dir / "pw.txt", secret + "\nsecond line\n");
  // The connection string carries the secret as well, so the checks of the output below cover it
  // and the password setting together.
  const std::string base = "host=" + pg.host() + " port=" + pg.port() +
                           " dbname=" + pg.scalar("SELECT current_database()") +
                           " password=" + secret;
  for (const std::string& pass :
       {std::string("env:ORV5_PUMP_TEST_PASSWORD"), "file:" + dir / "pw.txt"}) {
    // Each form of the password creates the table afresh, so the count of 2 comes from this pass
    // alone.
    pg.exec("DROP TABLE IF EXISTS s");
    RunResult r = run(
        project(sqliteSide("Source", dir / "src.db"), uriSide("Destination", base, pg.user(), pass),
                oneTransfer("s", "s"), R"({"CREATE_TABLES":"1"})"),
        {"-o", dir / "run.log"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(pg.scalar("SELECT count(*) FROM s"), "2");
    EXPECT_FALSE(contains(r.output + readFile(dir / "run.log"), secret));
  }
  // An unset variable is named; a broken connection string is not echoed.
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"),
                            uriSide("Destination", base, "u", "env:ORV5_PUMP_TEST_UNSET"),
                            oneTransfer("s", "s")));
  EXPECT_TRUE(contains(r.output, "environment variable \"ORV5_PUMP_TEST_UNSET\" is not set"))
      << r.output;
  EXPECT_FALSE(contains(r.output, "database type")) << r.output;
  // The port "x" is not a number, so the URI fails to parse. The message for that must not repeat
  // the URI, because the password is part of it.
  r = run(project(sqliteSide("Source", dir / "src.db"),
                  uriSide("Destination", "postgresql://u:" + secret + "@h:x/db", "u", ""),
                  oneTransfer("s", "s")));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.output, secret)) << r.output;
}

}  // namespace
