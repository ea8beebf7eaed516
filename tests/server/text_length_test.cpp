// Declared text lengths: every function that stores a text in a column of declared
// length takes a text of exactly that many characters and refuses one more, with the
// same message on both engines and nothing stored. Characters, not bytes: the texts are
// made of a two-byte letter, so a byte count would refuse the accepted ones.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "tests/support/configured_server.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;

// The one server registered in this test. Every server-bound case below refers to it, so the
// selects on RegisteredServers need no ORDER BY to give a stable result.
constexpr const char* kS1 = "{11111111-1111-1111-1111-111111111111}";

// Builds a text of n characters in 2n bytes of UTF-8: letters(256) is 512 bytes long. A limit
// counted in bytes would already refuse it at 129 letters.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // é
  return s;
}

// Reads the store directly through server().db() beside the calls made to the server, so a check
// rests on what the tables hold and not on what a call answered.
class TextLengths : public BothBackends {
 protected:
  // Every value of one column, in a stable order: what "nothing stored" compares.
  std::string column(const std::string& select) {
    // Each value is closed by "|" and NULL is spelled out, so rows holding "f" and NULL give
    // "f|<null>|". An added, removed or changed row therefore alters the string, even when the new
    // value is empty or NULL.
    std::string all;
    auto rows = server().db().query(select, {});
    while (rows->next()) all += (rows->isNull(0) ? "<null>" : std::string(rows->getText(0))) + "|";
    return all;
  }
};

// One store serves all cases and is not reset between them, so rows pile up as the table is worked
// through. The rows made first are the parents and targets that the cases name by ID.
TEST_P(TextLengths, LimitAcceptedOneMoreRefusedNothingStored) {
  // What the cases write into: a server, a connection folder, a template with its
  // project, a favourites folder.
  call("EM.Servers.SaveServer", {{"ID", kS1}, {"FolderIDStr", "null"}, {"aSERVERTYPE", 1}});
  // Kept as the target of the rename case, which changes this existing row where the insert case
  // adds a new one.
  int64_t emFolder =
      call("EM.Folders.InsertFolder", {{"NewFolderName", "f"}, {"ParentFolderIDStr", "null"}})
          .as_int64();
  int64_t conFolder =
      call("EM.ConFolders.Insert", {{"NewFolderName", "f"}, {"ServerID", kS1}}).as_int64();
  // An IDStr of "null" creates the template; the returned ID, sent back later as a string, makes
  // the same method save over that template.
  int64_t tmpl = call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS1}}).as_int64();
  // Needs the template's ID, so it has to follow TemplateSave. The folder and note cases of
  // NavProject then write into this project.
  int64_t project = call("NavProject.CreateNew",
                         {{"ITEM_TYPE", "TEMPLATE"}, {"ServerID", kS1}, {"TemplateID", tmpl}})
                        .as_int64();
  int64_t favFolder = call("EM.FavCon.SaveFolder", {{"IDStr", "null"},
                                                    {"ParentFolderIDStr", "null"},
                                                    {"Position", 0},
                                                    {"NewFolderName", "f"}})
                          .as_int64();
  // Hides the fixture's server() for the rest of this body; column() is a member of its own and
  // still reaches the database through it.
  const std::string server = kS1;
  const std::string emId = std::to_string(emFolder), conId = std::to_string(conFolder);

  struct Case {
    const char* method;
    // Must be a complete, acceptable call apart from the text, or the refusal would come from
    // something else and the message comparison would fail.
    json::object params;  // all but the text
    const char* param;
    // The longest accepted length in characters; the loop tries exactly this and one more.
    size_t limit;
    // Often differs from the parameter: "aHOST" is reported as "Host", and the favourite's
    // "ItemID" as "DatabaseName".
    const char* column;  // as the message names it
    // Selects the whole column rather than one row, so a row wrongly added by a refused insert
    // shows up too. Where several rows can exist it needs an ORDER BY, as two readings are
    // compared as strings.
    std::string select;  // where the text lands
  } cases[] = {
      {"EM.Servers.SaveServer",
       {{"ID", server}, {"FolderIDStr", "null"}, {"aSERVERTYPE", 1}},
       "aSERVERALIAS",
       256,
       "ServerAlias",
       "SELECT ServerAlias FROM RegisteredServers"},
      {"EM.Servers.SaveServer",
       {{"ID", server}, {"FolderIDStr", "null"}, {"aSERVERTYPE", 1}},
       "aHOST",
       1024,
       "Host",
       "SELECT Host FROM RegisteredServers"},
      {"EM.Servers.SaveServer",
       {{"ID", server}, {"FolderIDStr", "null"}, {"aSERVERTYPE", 1}},
       "aUSERNAME",
       256,
       "Username",
       "SELECT Username FROM RegisteredServers"},
      {"EM.Servers.SaveServer",
       {{"ID", server}, {"FolderIDStr", "null"}, {"aSERVERTYPE", 1}},
       "aPASSWORD",
       1024,
       "Password",
       "SELECT Password FROM RegisteredServers"},
      {"EM.Folders.InsertFolder",
       {{"ParentFolderIDStr", "null"}},
       "NewFolderName",
       256,
       "FolderName",
       "SELECT FolderName FROM EMFolders ORDER BY FolderID"},
      {"EM.Folders.RenameFolder",
       {{"ID", emFolder}},
       "NewFolderName",
       256,
       "FolderName",
       "SELECT FolderName FROM EMFolders ORDER BY FolderID"},
      {"EM.ConFolders.Insert",
       {{"ServerID", server}},
       "NewFolderName",
       256,
       "FolderName",
       "SELECT FolderName FROM DatabaseFolders ORDER BY FolderID"},
      {"EM.ConFolders.RenameFolder",
       {{"ID", conFolder}},
       "NewFolderName",
       256,
       "FolderName",
       "SELECT FolderName FROM DatabaseFolders ORDER BY FolderID"},
      {"EM.Con.RegDBSave",
       {{"IDStr", "null"}, {"ServerID", server}},
       "Database",
       256,
       "DatabaseName",
       "SELECT DatabaseName FROM RegisteredDatabases ORDER BY DatabaseID"},
      {"EM.Con.RegDBSave",
       {{"IDStr", "null"}, {"ServerID", server}},
       "DisplayName",
       256,
       "DisplayName",
       "SELECT DisplayName FROM RegisteredDatabases ORDER BY DatabaseID"},
      {"EM.Con.RegDBSave",
       {{"IDStr", "null"}, {"ServerID", server}},
       "Username",
       256,
       "Username",
       "SELECT Username FROM RegisteredDatabaseOptions ORDER BY DatabaseID"},
      {"EM.Con.ServerDBSave",
       {{"ServerID", server}},
       "DatabaseName",
       256,
       "DatabaseName",
       "SELECT DatabaseName FROM ServerSideDatabaseOptions ORDER BY DatabaseName"},
      {"EM.Con.ServerDBSave",
       {{"ServerID", server}, {"DatabaseName", "db"}},
       "Password",
       1024,
       "Password",
       "SELECT Password FROM ServerSideDatabaseOptions ORDER BY DatabaseName"},
      {"EM.Con.TemplateSave",
       {{"IDStr", std::to_string(tmpl)}, {"ServerID", server}},
       "Username",
       256,
       "Username",
       "SELECT Username FROM ConnectionTemplateOptions"},
      {"EM.FavCon.SaveFolder",
       {{"IDStr", "null"}, {"ParentFolderIDStr", "null"}, {"Position", 0}},
       "NewFolderName",
       100,
       "FolderName",
       "SELECT FolderName FROM FavFolders ORDER BY FolderID"},
      {"EM.FavCon.SaveFolder",
       {{"IDStr", std::to_string(favFolder)}, {"ParentFolderIDStr", "null"}, {"Position", 0}},
       "NewFolderName",
       100,
       "FolderName",
       "SELECT FolderName FROM FavFolders ORDER BY FolderID"},
      // The favourite names the server-side database saved two cases above.
      {"EM.FavCon.SaveConnection",
       {{"ItemType", "SERVERDB"}, {"ServerID", server}, {"FolderID", favFolder}, {"Pos", 0}},
       "ItemID",
       256,
       "DatabaseName",
       "SELECT DatabaseName FROM FavServerSideDatabases ORDER BY DatabaseName"},
      {"EM.Backup.Save",
       {{"ID", "null"}, {"ServerID", server}},
       "Database",
       256,
       "Database",
       "SELECT Database FROM BackupProjects ORDER BY ProjectID"},
      {"EM.Restore.Save",
       {{"ID", "null"}, {"ServerID", server}},
       "Database",
       256,
       "Database",
       "SELECT Database FROM RestoreProjects ORDER BY ProjectID"},
      {"NavProject.Folders.SaveFolder",
       {{"ID", "null"}, {"ProjectID", project}, {"ParentFolder", "null"}, {"Position", 0}},
       "FolderName",
       256,
       "FolderName",
       "SELECT FolderName FROM NavFolders ORDER BY FolderID"},
      {"NavProject.Notes.SaveNote",
       {{"IDStr", "null"}, {"ProjectID", project}, {"FolderIDStr", "null"}, {"Position", 0}},
       "aNotesName",
       128,
       "NotesName",
       "SELECT NotesName FROM NavNotes ORDER BY NoteID"},
      {"Catalog.SaveItem",
       {{"ItemID", 0}, {"FolderID", 0}, {"ItemPosition", 0}, {"ContentType", 1}},
       "ItemName",
       256,
       "ItemName",
       "SELECT ItemName FROM CatalogItems ORDER BY ItemID"},
  };
  // Table order matters: the favourite connection case sends the same 256 letters that the
  // ServerDBSave case stored as a database name, so it cannot move ahead of it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.param);
    // A copy, because the case is const and the text is set twice under the same key.
    json::object params = c.params;
    params[c.param] = letters(c.limit);
    call(c.method, params);
    // Taken after the accepted call and before the refused one, so it already includes the longest
    // text and serves as the baseline for the last check.
    const std::string stored = column(c.select);
    // A search, not an equality, since the column can hold other rows: after the InsertFolder case
    // it reads "f|" followed by the 256 letters and "|".
    EXPECT_NE(stored.find(letters(c.limit)), std::string::npos) << "the longest text is kept";

    params[c.param] = letters(c.limit + 1);
    // The full message is compared, for example "ServerAlias is longer than 256 characters." The
    // expected text has no part that depends on the engine, which is what holds both to the same
    // wording.
    EXPECT_EQ(error(c.method, params), std::string(c.column) + " is longer than " +
                                           std::to_string(c.limit) + " characters.");
    // Equality over the whole column covers both kinds of case: a refused insert must add no row,
    // and a refused update must leave the longest text in place, neither cut nor replaced.
    EXPECT_EQ(column(c.select), stored);
  }
}

// Runs the whole table once for each entry of kAllBackends, with backendName supplying the suffix
// that tells the runs apart in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, TextLengths, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
