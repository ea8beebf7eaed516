// Project notes and reports, two families of twin functions, run through one table:
// saving returns the same id on update, long texts come back as UTF-16LE byte streams,
// deletes never reach into another project, positions need a configuration transaction.
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/text_codecs.h"
#include "tests/support/configured_server.h"
#include "tests/support/datasets.h"

namespace {

namespace json = boost::json;
using orv::common::codec::decodeBase64;
using orv::test::BothBackends;

// Runs one set of checks over notes and reports by describing each family as a row of names: its
// calls, parameters, columns and table. The fixture's fn() and fnError() join a family's prefix
// with an operation, save() and ids() build on fn(), and count() asks the family's table directly.
// Each test loops over kFamilies within one body, so both families share a database; every round
// therefore makes its own project, and the whole-table counts work because each family has its own
// table.
struct Family {
  const char* name;
  const char* prefix;  // "NavProject.Notes."
  const char* load;
  const char* save;
  const char* move;
  const char* remove;
  // Names differ by direction: a note's name is sent as "aNotesName" but comes back in the column
  // "NotesName".
  const char* nameParam;
  const char* textParam;
  const char* idColumn;
  const char* nameColumn;
  const char* textColumn;
  const char* positionColumn;
  const char* table;
  const char* missing;  // the word of the "does not exist" message
};

// Filled by position, and every member is a const char*, so the compiler would not notice two
// swapped entries; keep the order of Family.
const Family kFamilies[] = {
    {"Notes", "NavProject.Notes.", "LoadNotes", "SaveNote", "MoveNote", "DeleteNote", "aNotesName",
     "aNotesText", "NoteID", "NotesName", "Notes", "NotePosition", "NavNotes", "Note"},
    {"Reports", "NavProject.Reports.", "LoadReports", "SaveReport", "MoveReport", "DeleteReport",
     "aReportName", "aReportData", "ReportID", "ReportName", "ReportData", "ReportPosition",
     "NavProjectReports", "Report"},
};

class NavNotesReports : public BothBackends {
 protected:
  int64_t newProject() {
    return *server().db().queryInt("INSERT INTO NavProjects DEFAULT VALUES RETURNING ProjectID");
  }
  int64_t newFolder(int64_t project) {
    return call("NavProject.Folders.SaveFolder", {{"ID", "null"},
                                                  {"ProjectID", project},
                                                  {"ParentFolder", "null"},
                                                  {"FolderName", "F"}})
        .as_int64();
  }
  // For example "NavProject.Notes." and "SaveNote" make "NavProject.Notes.SaveNote".
  json::value fn(const Family& f, const char* op, const json::object& params) {
    return call(std::string(f.prefix) + op, params);
  }
  std::string fnError(const Family& f, const char* op, const json::object& params) {
    return error(std::string(f.prefix) + op, params);
  }
  // The id is text: "null" in either case creates a row, a decimal number updates that row. The
  // result is the row's id both times.
  int64_t save(const Family& f, const std::string& id, int64_t project, const std::string& folder,
               int64_t position, const std::string& name, const std::string& text) {
    return fn(f, f.save,
              {{"IDStr", id},
               {"ProjectID", project},
               {"FolderIDStr", folder},
               {"Position", position},
               {f.nameParam, name},
               {f.textParam, text}})
        .as_int64();
  }
  // The ids stay in load order, so comparing them also checks the sorting.
  std::vector<int64_t> ids(const Family& f, int64_t project) {
    std::vector<int64_t> out;
    const json::value ds = fn(f, f.load, {{"ProjectID", project}});
    for (const auto& r : rows(ds)) out.push_back(r.at(f.idColumn).as_int64());
    return out;
  }
  int64_t count(const Family& f) {
    return *server().db().queryInt(std::string("SELECT COUNT(*) FROM ") + f.table);
  }
};

TEST_P(NavNotesReports, SaveUpdateLoadAndMove) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const int64_t p = newProject();
    const int64_t folder = newFolder(p);

    // An empty project is enough to check the columns, since they are described even when there
    // are no rows. Names vary by family; the type numbers must be the same for both.
    json::value empty = fn(f, f.load, {{"ProjectID", p}});
    std::vector<std::string> names;
    std::vector<int64_t> types;
    for (const auto& fd : empty.at("fields").as_array()) {
      names.emplace_back(fd.at("name").as_string());
      types.push_back(fd.at("type").as_int64());
    }
    EXPECT_EQ(names, (std::vector<std::string>{f.idColumn, "ProjectID", f.nameColumn, f.textColumn,
                                               "FolderID", f.positionColumn}));
    EXPECT_EQ(types, (std::vector<int64_t>{14, 42, 24, 39, 42, 4}));

    // "A", e-acute, euro sign, an emoji (a surrogate pair), CR LF and a quote.
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n'";
    // The length is given because the text contains zero bytes, at the first of which a plain C
    // string would end. Eight UTF-16 units, two of them for the emoji, make 16 bytes, low byte
    // first: the euro sign U+20AC becomes AC 20.
    const std::string utf16 = std::string("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE\r\0\n\0'\0", 16);
    const int64_t id = save(f, "null", p, "null", 2, "first", text);
    const int64_t second = save(f, "NULL", p, std::to_string(folder), 1, "second", "");
    EXPECT_NE(id, second);
    EXPECT_EQ(ids(f, p), (std::vector<int64_t>{second, id}));  // by position

    // Row 1 is "first": its position 2 puts it behind "second" at 1.
    json::object row = rows(fn(f, f.load, {{"ProjectID", p}}))[1].as_object();
    EXPECT_FALSE(row.contains("FolderID"));  // no folder: no value
    EXPECT_EQ(decodeBase64(row.at(f.textColumn).as_string()), utf16);

    // Saving again with the id as text updates that row and returns the same id; the
    // project never changes, whatever the call says.
    const int64_t other = newProject();
    // Everything changes at once: another project, a folder, position 0, a new name and text. The
    // folder belongs to p, where the row has to stay.
    EXPECT_EQ(save(f, std::to_string(id), other, std::to_string(folder), 0, "first'", "v2"), id);
    EXPECT_EQ(count(f), 2);
    EXPECT_EQ(ids(f, other), std::vector<int64_t>{});
    // Position 0 now sorts this row ahead of "second" at 1, hence index 0 instead of 1.
    row = rows(fn(f, f.load, {{"ProjectID", p}}))[0].as_object();
    EXPECT_EQ(row.at(f.idColumn), id);
    EXPECT_EQ(row.at(f.nameColumn), "first'");
    EXPECT_EQ(row.at("FolderID"), folder);
    // The literal is split because "\02" in one piece would be read as a single octal escape
    // instead of a zero byte followed by the digit 2.
    EXPECT_EQ(decodeBase64(row.at(f.textColumn).as_string()), std::string("v\0"
                                                                          "2\0",
                                                                          4));

    // Failures store nothing: an unknown id, a folder that does not exist, a bad literal.
    EXPECT_EQ(
        fnError(f, f.save,
                {{"IDStr", "9999"}, {"ProjectID", p}, {"FolderIDStr", "null"}, {f.nameParam, "x"}}),
        std::string(f.missing) + " 9999 does not exist.");
    EXPECT_FALSE(
        fnError(f, f.save,
                {{"IDStr", "null"}, {"ProjectID", p}, {"FolderIDStr", "9999"}, {f.nameParam, "x"}})
            .empty());
    EXPECT_NE(fnError(f, f.save, {{"IDStr", "null"}, {"ProjectID", p}, {"FolderIDStr", "1)"}})
                  .find("\"FolderIDStr\""),
              std::string::npos);
    // Two rows as before, so none of the three failed saves left one behind.
    EXPECT_EQ(count(f), 2);

    // Both rows are in the folder by now, the first through its update, so each move really has a
    // folder to clear.
    fn(f, f.move, {{"ID", second}, {"NewFolderIDStr", "null"}});
    fn(f, f.move, {{"ID", id}, {"NewFolderIDStr", "null"}});
    const json::value moved = fn(f, f.load, {{"ProjectID", p}});
    for (const auto& r : rows(moved)) EXPECT_FALSE(r.as_object().contains("FolderID"));
    // Beginning with a valid NULL is not enough: the whole text has to be a literal, and the error
    // names the parameter.
    EXPECT_NE(fnError(f, f.move, {{"ID", id}, {"NewFolderIDStr", "NULL OR 1=1"}})
                  .find("\"NewFolderIDStr\""),
              std::string::npos);
  }
}

TEST_P(NavNotesReports, DeleteStaysInItsProjectAndPositionsNeedATransaction) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const int64_t p = newProject();
    const int64_t id = save(f, "null", p, "null", 1, "n", "t");

    fn(f, f.remove, {{"ProjectID", p + 1}, {"ID", id}});  // another project: nothing
    EXPECT_EQ(ids(f, p), std::vector<int64_t>{id});

    // No WHERE is needed: the family's table holds only the one row saved above.
    const std::string position = std::string("SELECT ") + f.positionColumn + " FROM " + f.table;
    // "SavePosition" is spelled the same in both families, so it is written out here and has no
    // entry in Family.
    EXPECT_EQ(fnError(f, "SavePosition", {{"ID", id}, {"Position", 5}}),
              "No database lock acquired.");
    call("Config.StartTransaction");
    fn(f, "SavePosition", {{"ID", id}, {"Position", 5}});
    // A save wants the lock for itself and is refused while the transaction is open, even for the
    // client that opened it; SavePosition just above joined it.
    EXPECT_EQ(fnError(f, f.save, {{"IDStr", "null"}, {"ProjectID", p}, {"FolderIDStr", "null"}}),
              "Cannot acquire a lock when there already is one.");
    call("Config.RollbackTransaction");
    // The rollback brings back the 1 given at creation; the same call followed by a commit below
    // leaves 5.
    EXPECT_EQ(server().db().queryInt(position), 1);
    call("Config.StartTransaction");
    fn(f, "SavePosition", {{"ID", id}, {"Position", 5}});
    call("Config.CommitTransaction");
    EXPECT_EQ(server().db().queryInt(position), 5);

    // The same delete with the owning project's id does remove the row, so it was the project that
    // stopped the first attempt.
    fn(f, f.remove, {{"ProjectID", p}, {"ID", id}});
    EXPECT_EQ(count(f), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, NavNotesReports, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
