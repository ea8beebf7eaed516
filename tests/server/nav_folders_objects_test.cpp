// A navigator project's folder tree and the objects filed in it: saving, ordering,
// moving, positions inside configuration transactions, and what deleting a folder
// takes along.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "tests/support/configured_server.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;

// Fixture for a navigator project's folders and the objects filed in them. The helpers save and
// load through the server's RPC functions, while newProject and count go straight to its database,
// so a test can compare what a client is told with the rows that are really there. Folder
// parameters travel as text: a decimal id, or "null" for the top level.
class NavTree : public BothBackends {
 protected:
  // Inserts the project row directly and takes its id from RETURNING. The result is dereferenced
  // unchecked, so the insert has to deliver a row.
  int64_t newProject() {
    return *server().db().queryInt("INSERT INTO NavProjects DEFAULT VALUES RETURNING ProjectID");
  }
  // The ID "null" asks for a new folder; the call answers with the new id, and as_int64 throws if
  // it answers with anything else.
  int64_t folder(int64_t project, const std::string& name, const std::string& parent = "null",
                 int64_t position = 0) {
    return call("NavProject.Folders.SaveFolder", {{"ID", "null"},
                                                  {"ProjectID", project},
                                                  {"ParentFolder", parent},
                                                  {"Position", position},
                                                  {"FolderName", name}})
        .as_int64();
  }
  // Old and new folder are separate parameters. With no id and no old folder, the save creates the
  // object and gives it its first place.
  int64_t object(int64_t project, const std::string& name, const std::string& folder,
                 int64_t position = 0) {
    return call("NavProject.Objects.SaveObject", {{"IDStr", "null"},
                                                  {"ProjectID", project},
                                                  {"ObjectType", 4},
                                                  {"FolderIDStr", folder},
                                                  {"OldFolderIDStr", "null"},
                                                  {"Position", position},
                                                  {"aObjectSchema", "public"},
                                                  {"aObjectName", name}})
        .as_int64();
  }
  // name -> "folder name@position" ("-" for the top level), one entry per place.
  std::multimap<std::string, std::string> places(int64_t project) {
    // A multimap, because an object filed in two folders comes back as two rows under one name.
    // Entries with equal keys keep their insertion order and == compares them in sequence, so an
    // expected value must list such places in the order the load returns them.
    std::multimap<std::string, std::string> out;
    const json::value ds = call("NavProject.Objects.LoadObjects", {{"ProjectID", project}});
    for (const auto& r : rows(ds)) {
      const auto& o = r.as_object();
      // A null column is left out of the row altogether, so the test is for the key's presence,
      // not for a null value.
      std::string where =
          o.contains("FolderName") ? std::string(o.at("FolderName").as_string()) : std::string("-");
      out.emplace(std::string(o.at("ObjectName").as_string()),
                  where + "@" + std::to_string(o.at("ObjectPosition").as_int64()));
    }
    return out;
  }
  // Keeps the rows in load order, so comparing with a list checks the sorting as well as the
  // content.
  std::vector<std::string> folderNames(int64_t project) {
    std::vector<std::string> out;
    const json::value ds = call("NavProject.Folders.LoadFolders", {{"ProjectID", project}});
    for (const auto& r : rows(ds)) out.emplace_back(r.at("FolderName").as_string());
    return out;
  }
  // Counts the rows of the whole table, not of one project. The table name is pasted into the SQL,
  // so pass only fixed names.
  int64_t count(const std::string& table) {
    return *server().db().queryInt("SELECT COUNT(*) FROM " + table);
  }
};

// Walks folders through save, update, load and move, then checks that the refused calls left no
// rows behind.
TEST_P(NavTree, FoldersSaveAndLoadInParentThenIdOrder) {
  const int64_t p = newProject();
  json::value empty = call("NavProject.Folders.LoadFolders", {{"ProjectID", p}});
  // A project without folders still gets the descriptions of its five columns, only no rows.
  EXPECT_EQ(empty.at("fields").as_array().size(), 5u);
  EXPECT_TRUE(rows(empty).empty());

  // Positions say the opposite of the ids; the load orders by parent, then id.
  const int64_t a = folder(p, "A", "null", 9);
  // The capital spelling means the top level just as "null" does.
  const int64_t b = folder(p, "B", "NULL", 1);
  const int64_t a1 = folder(p, "A1", std::to_string(a), 5);
  const int64_t b1 = folder(p, "B1", std::to_string(b), 0);
  const int64_t a2 = folder(p, "A2", std::to_string(a), 0);
  // Belongs to a second project: it must stay out of every list for p, yet it counts in the table
  // total at the end.
  folder(newProject(), "elsewhere");

  // Saving with the id as text updates the same folder and returns its id.
  EXPECT_EQ(call("NavProject.Folders.SaveFolder", {{"ID", std::to_string(a1)},
                                                   {"ProjectID", p},
                                                   {"ParentFolder", std::to_string(a)},
                                                   {"Position", 5},
                                                   {"FolderName", "A1 'renamed'"}}),
            a1);
  // Top-level folders come first on both back ends, although PostgreSQL sorts nulls last by
  // default and SQLite first. Then follow A's children by id, then B's. The apostrophes in the new
  // name must come back unchanged.
  EXPECT_EQ(folderNames(p), (std::vector<std::string>{"A", "B", "A1 'renamed'", "A2", "B1"}));
  const json::value loaded = call("NavProject.Folders.LoadFolders", {{"ProjectID", p}});
  const auto& first = rows(loaded)[0];
  EXPECT_FALSE(first.as_object().contains("ParentFolder"));  // null travels as no value
  // The position is stored and returned even though it has no say in the order.
  EXPECT_EQ(first.at("FolderPosition"), 9);

  // Moving: under another parent, to the top level; never into its own subtree.
  call("NavProject.Folders.MoveFolder", {{"FolderID", b1}, {"NewFolderIDStr", std::to_string(a)}});
  call("NavProject.Folders.MoveFolder", {{"FolderID", a2}, {"NewFolderIDStr", "null"}});
  // A2 is now at the top level, after A and B because its id is higher. B1 has joined A1 under A,
  // and again the lower id comes first.
  EXPECT_EQ(folderNames(p), (std::vector<std::string>{"A", "B", "A2", "A1 'renamed'", "B1"}));
  // Both ways to close a loop: the folder as its own parent, and its child as its parent.
  for (int64_t target : {a, a1}) {
    EXPECT_EQ(
        error("NavProject.Folders.MoveFolder",
              {{"FolderID", a}, {"NewFolderIDStr", std::to_string(target)}}),
        "Folder " + std::to_string(a) + " cannot be moved into itself or one of its subfolders.");
  }
  // Saving a folder that does not exist is an error, not a silent success.
  EXPECT_EQ(
      error("NavProject.Folders.SaveFolder",
            {{"ID", "9999"}, {"ProjectID", p}, {"ParentFolder", "null"}, {"FolderName", "ghost"}}),
      "Folder 9999 does not exist.");
  // Five folders in p and one elsewhere; neither the refused moves nor the ghost save added a row.
  EXPECT_EQ(count("NavFolders"), 6);
}

// Id texts must be a plain number or null. Every case breaks exactly one of them, by malformed
// text or by leaving it out, and the error has to name that parameter.
TEST_P(NavTree, SqlLiteralTextsAreCheckedBeforeAnythingRuns) {
  const int64_t p = newProject();
  const int64_t a = folder(p, "A");
  const int64_t o = object(p, "t", std::to_string(a));
  struct Case {
    const char* function;
    json::object params;
    const char* badParam;
  };
  // The broken forms are trailing SQL, an empty text, a missing parameter, a negative number, a
  // fraction, a truncated "null" and a leading blank.
  const std::vector<Case> cases{
      {"NavProject.Folders.SaveFolder",
       {{"ID", "1; DELETE FROM NavFolders"}, {"ProjectID", p}, {"ParentFolder", "null"}},
       "ID"},
      {"NavProject.Folders.SaveFolder",
       {{"ID", "null"}, {"ProjectID", p}, {"ParentFolder", ""}, {"FolderName", "x"}},
       "ParentFolder"},
      {"NavProject.Folders.SaveFolder",
       {{"ProjectID", p}, {"ParentFolder", "null"}, {"FolderName", "x"}},
       "ID"},
      {"NavProject.Folders.MoveFolder",
       {{"FolderID", a}, {"NewFolderIDStr", "-1"}},
       "NewFolderIDStr"},
      {"NavProject.Objects.SaveObject",
       {{"IDStr", "0 OR 1=1"},
        {"ProjectID", p},
        {"FolderIDStr", "null"},
        {"OldFolderIDStr", "null"}},
       "IDStr"},
      {"NavProject.Objects.SaveObject",
       {{"IDStr", "null"}, {"ProjectID", p}, {"FolderIDStr", "1.5"}, {"OldFolderIDStr", "null"}},
       "FolderIDStr"},
      {"NavProject.Objects.SaveObject",
       {{"IDStr", "null"}, {"ProjectID", p}, {"FolderIDStr", "null"}},
       "OldFolderIDStr"},
      {"NavProject.Objects.MoveObject",
       {{"ID", o}, {"OldFolderIDStr", "nul"}, {"NewFolderIDStr", "null"}},
       "OldFolderIDStr"},
      {"NavProject.Objects.MoveObject",
       {{"ID", o}, {"OldFolderIDStr", std::to_string(a)}, {"NewFolderIDStr", " 1"}},
       "NewFolderIDStr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + json::serialize(c.params));
    std::string message = error(c.function, c.params);
    // The quotes are part of the search: without them "FolderIDStr" would also be found inside
    // "OldFolderIDStr", and "ID" inside "IDStr". A call that wrongly succeeds fails here too,
    // since its text names no parameter.
    EXPECT_NE(message.find(std::string("\"") + c.badParam + "\""), std::string::npos) << message;
  }
  // The folder and the object's place are as they were before the cases, so the SQL carried in the
  // ID texts had no effect.
  EXPECT_EQ(folderNames(p), std::vector<std::string>{"A"});
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{{"t", "A@0"}}));
}

// Follows a few objects through a second place, rename, move, removal and deletion, comparing the
// full set of places after each stage.
TEST_P(NavTree, ObjectsKeepAPlaceAndPositionPerFolder) {
  const int64_t p = newProject();
  const int64_t a = folder(p, "A");
  const int64_t b = folder(p, "B");
  const std::string as = std::to_string(a), bs = std::to_string(b);
  const int64_t t1 = object(p, "t1", as, 2);
  const int64_t t2 = object(p, "t2", "null", 1);
  object(p, "t0", as, 2);  // same position: schema, then name decide
  // An object of another project, which must not show up in p's load.
  object(newProject(), "other", "null");

  json::value ds = call("NavProject.Objects.LoadObjects", {{"ProjectID", p}});
  std::vector<std::string> order;
  for (const auto& r : rows(ds)) order.emplace_back(r.at("ObjectName").as_string());
  // t0 was saved last but precedes t1: both stand in A at position 2 with the schema public, so
  // the name decides.
  EXPECT_EQ(order, (std::vector<std::string>{"t2", "t0", "t1"}));
  EXPECT_EQ(ds.at("fields").as_array().size(), 8u);

  // The same object saved into a second folder stands in both.
  EXPECT_EQ(call("NavProject.Objects.SaveObject", {{"IDStr", std::to_string(t1)},
                                                   {"ProjectID", p},
                                                   {"ObjectType", 4},
                                                   {"FolderIDStr", bs},
                                                   {"OldFolderIDStr", "null"},
                                                   {"Position", 7},
                                                   {"aObjectSchema", "public"},
                                                   {"aObjectName", "t1"}}),
            t1);
  // The position belongs to the place, not to the object: t1 is at 2 in A and at 7 in B. The place
  // in A stays because the save named no old folder.
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{
                           {"t0", "A@2"}, {"t1", "A@2"}, {"t1", "B@7"}, {"t2", "-@1"}}));

  // A rename keeps every place and position and returns nothing.
  EXPECT_TRUE(call("NavProject.Objects.SaveRenameObject", {{"ID", t1},
                                                           {"ProjectID", p},
                                                           {"ObjectType", 4},
                                                           {"aObjectSchema", "sales"},
                                                           {"aObjectName", "t1_new"}})
                  .is_null());
  // Both of t1's places show the new name after a single call, with positions 2 and 7 untouched.
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{
                           {"t0", "A@2"}, {"t1_new", "A@2"}, {"t1_new", "B@7"}, {"t2", "-@1"}}));
  EXPECT_EQ(error("NavProject.Objects.SaveRenameObject",
                  {{"ID", 9999}, {"ProjectID", p}, {"aObjectName", "x"}}),
            "Object 9999 does not exist.");

  // Move: the place in the old folder goes to the new one, position kept; moving onto a
  // folder it already stands in merges the two places.
  call("NavProject.Objects.MoveObject",
       {{"ID", t2}, {"OldFolderIDStr", "null"}, {"NewFolderIDStr", as}});
  // t1 already stands in B at 7, so the place A@2 disappears and B keeps its 7; the moved position
  // does not overwrite it.
  call("NavProject.Objects.MoveObject",
       {{"ID", t1}, {"OldFolderIDStr", as}, {"NewFolderIDStr", bs}});
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{
                           {"t0", "A@2"}, {"t1_new", "B@7"}, {"t2", "A@1"}}));

  // Taken out of its only folder, an object stays in the project at the top level.
  call("NavProject.Objects.RemoveFromFolder", {{"ID", t2}, {"FolderID", a}});
  // The new top-level place starts at position 0; the 1 that t2 had in A is not carried over.
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{
                           {"t0", "A@2"}, {"t1_new", "B@7"}, {"t2", "-@0"}}));

  // Unlike removal from a folder, this takes the object out of the project altogether.
  call("NavProject.Objects.DeleteObject", {{"ID", t2}});
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{{"t0", "A@2"}, {"t1_new", "B@7"}}));
}

// Position calls need an open configuration transaction: they are refused without one, undone by a
// rollback and kept by a commit.
TEST_P(NavTree, PositionsOnlyInsideAConfigurationTransaction) {
  const int64_t p = newProject();
  const int64_t a = folder(p, "A", "null", 1);
  const int64_t t = object(p, "t", std::to_string(a), 1);
  // The same two parameter sets serve the refused, the rolled-back and the committed round, so
  // only the transaction differs between them.
  const json::object folderPos{{"ID", a}, {"Position", 5}};
  const json::object objectPos{{"ID", t}, {"FolderID", a}, {"Position", 6}};

  EXPECT_EQ(error("NavProject.Folders.SavePosition", folderPos), "No database lock acquired.");
  EXPECT_EQ(error("NavProject.Objects.SavePosition", objectPos), "No database lock acquired.");

  // Reads the stored values as "folder/object". The queries have no WHERE, so this works only
  // while the database holds one folder and one place; the object added further down is checked
  // through places instead.
  auto positions = [&] {
    return std::to_string(*server().db().queryInt("SELECT FolderPosition FROM NavFolders")) + "/" +
           std::to_string(*server().db().queryInt("SELECT ObjectPosition FROM NavObjectPlaces"));
  };
  EXPECT_EQ(positions(), "1/1");

  // A second client's position calls join the open transaction; its loads are refused.
  auto other = server().connect();
  call("Config.StartTransaction");
  call("NavProject.Folders.SavePosition", folderPos);
  other->call("NavProject.Objects.SavePosition", objectPos);
  // This load comes from the client that opened the transaction, so holding the lock does not
  // exempt it.
  EXPECT_EQ(error("NavProject.Folders.LoadFolders", {{"ProjectID", p}}),
            "Cannot acquire a lock when there already is one.");
  call("Config.RollbackTransaction");
  // The rollback undid the folder position and also the object position that the other client had
  // written.
  EXPECT_EQ(positions(), "1/1");

  call("Config.StartTransaction");
  call("NavProject.Folders.SavePosition", folderPos);
  call("NavProject.Objects.SavePosition", objectPos);
  call("Config.CommitTransaction");
  EXPECT_EQ(positions(), "5/6");
  // A top-level place is addressed with folder 0.
  const int64_t top = object(p, "top", "null", 0);
  call("Config.StartTransaction");
  // The folder is a number here, so 0 stands for the top level where the save and move calls take
  // the text "null".
  call("NavProject.Objects.SavePosition", {{"ID", top}, {"FolderID", 0}, {"Position", 3}});
  call("Config.CommitTransaction");
  // The iterator is dereferenced without a check against end, so the object has to be in the load.
  EXPECT_EQ(places(p).find("top")->second, "-@3");
}

// Builds A > B > C beside a folder Keep, files things inside and outside the subtree, and deletes
// A. What has a place only in the subtree goes; what also stands elsewhere, or at the top level,
// remains.
TEST_P(NavTree, DeletingAFolderTakesItsSubtreeAndLeavesNoOrphans) {
  const int64_t p = newProject();
  const int64_t a = folder(p, "A");
  const int64_t b = folder(p, "B", std::to_string(a));
  const int64_t c = folder(p, "C", std::to_string(b));
  const int64_t keep = folder(p, "Keep");
  object(p, "onlyInC", std::to_string(c));
  const int64_t both = object(p, "alsoKept", std::to_string(b));
  // Files alsoKept in Keep at position 4. Keep is given as the old folder too, so the call does
  // not name B as a place to leave.
  call("NavProject.Objects.SaveObject", {{"IDStr", std::to_string(both)},
                                         {"ProjectID", p},
                                         {"FolderIDStr", std::to_string(keep)},
                                         {"OldFolderIDStr", std::to_string(keep)},
                                         {"Position", 4},
                                         {"aObjectSchema", "public"},
                                         {"aObjectName", "alsoKept"}});
  // Notes and reports differ only in the function and the name parameter. The folder text doubles
  // as the item's name.
  auto save = [&](const char* fn, const char* nameParam, const std::string& folderText) {
    call(fn, {{"IDStr", "null"},
              {"ProjectID", p},
              {"FolderIDStr", folderText},
              {"Position", 0},
              {nameParam, folderText}});
  };
  // One note and one report go into C, to be deleted with it, and one of each to the top level, to
  // survive.
  save("NavProject.Notes.SaveNote", "aNotesName", std::to_string(c));
  save("NavProject.Notes.SaveNote", "aNotesName", "null");
  save("NavProject.Reports.SaveReport", "aReportName", std::to_string(c));
  save("NavProject.Reports.SaveReport", "aReportName", "null");

  // The folder id with another project's id: nothing happens, and it is no error.
  call("NavProject.Folders.DeleteFolder", {{"FolderID", a}, {"ProjectID", p + 1}});
  EXPECT_EQ(count("NavFolders"), 4);

  call("NavProject.Folders.DeleteFolder", {{"FolderID", a}, {"ProjectID", p}});
  EXPECT_EQ(folderNames(p), std::vector<std::string>{"Keep"});
  // onlyInC lost its only place and is gone, not moved to the top level as RemoveFromFolder would
  // do. alsoKept lives on through Keep.
  EXPECT_EQ(places(p), (std::multimap<std::string, std::string>{{"alsoKept", "Keep@4"}}));
  EXPECT_EQ(count("NavNotes"), 1);
  EXPECT_EQ(count("NavProjectReports"), 1);
  // With the total of one above, this shows that the survivor is the top-level report. Had C's
  // report merely lost its folder, both counts would be 2.
  EXPECT_EQ(
      *server().db().queryInt("SELECT COUNT(*) FROM NavProjectReports WHERE FolderID IS NULL"), 1);
  // Counts the raw rows, so a leftover place that the load might not show would be noticed.
  EXPECT_EQ(count("NavObjectPlaces"), 1);
}

// A tree deeper than the foreign keys' cascade follows level by level (SQLite stops at 1000
// levels): deleting its top takes the whole chain along, with what is filed at the bottom.
TEST_P(NavTree, DeletingTheTopOfADeepChainTakesItAllAlong) {
  // Five times SQLite's 1000 levels, so a delete that relied on the cascade alone could not reach
  // the bottom.
  constexpr int kDepth = 5000;
  const int64_t p = newProject();
  auto& db = server().db();
  // The tail of a SELECT yielding n = 1 to 5000: the recursion starts at 1 and adds a row while n
  // is below the depth. The WITH sits inside a subquery so that both inserts can append the same
  // text.
  const std::string numbers =
      " FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
      std::to_string(kDepth) + ") SELECT n FROM c) AS numbers";
  // The chains are written directly, with both inserts in one transaction. The ids are fixed at 1
  // to 5000, so both folder tables must be empty beforehand.
  db.begin();
  // Row n has n - 1 as its parent: folder 1 is the top and folder 5000 the bottom. The foreign key
  // is checked when the statement ends, so the order in which the rows go in does not matter.
  db.execute(
      "INSERT INTO NavFolders (FolderID, ProjectID, ParentFolder, FolderName, FolderPosition) "
      "SELECT n, :p, CASE WHEN n = 1 THEN NULL ELSE n - 1 END, 'f', 0" +
          numbers,
      {{"p", p}});
  // The same chain for the catalog, which has a folder tree of its own and no project column.
  db.execute(
      "INSERT INTO CatalogFolders (FolderID, ParentFolder, FolderName, FolderPosition, "
      "ContentType) SELECT n, CASE WHEN n = 1 THEN NULL ELSE n - 1 END, 'f', 0, 1" +
      numbers);
  db.commit();
  const std::string bottom = std::to_string(kDepth);
  // An object, a note and a catalog item hang on the last folder, so they vanish only if the
  // deletion gets all the way down.
  object(p, "atTheBottom", bottom);
  call("NavProject.Notes.SaveNote", {{"IDStr", "null"},
                                     {"ProjectID", p},
                                     {"FolderIDStr", bottom},
                                     {"Position", 0},
                                     {"aNotesName", "n"}});
  call("Catalog.SaveItem",
       {{"ContentType", 1}, {"FolderID", kDepth}, {"ItemName", "i"}, {"ItemText", "t"}});

  // Each tree is deleted by a single call on its top folder.
  call("NavProject.Folders.DeleteFolder", {{"FolderID", 1}, {"ProjectID", p}});
  call("Catalog.DeleteItem", {{"ITEM_TYPE", "FOLDER"}, {"ID", 1}});
  // Every table has to be empty: one folder left anywhere in a chain, or one item left at the
  // bottom, fails under the name of its table.
  for (const char* table : {"NavFolders", "NavObjects", "NavObjectPlaces", "NavNotes",
                            "CatalogFolders", "CatalogItems"})
    EXPECT_EQ(count(table), 0) << table;
}

// Runs each NavTree test once per back end, with the back end's name in the test name.
INSTANTIATE_TEST_SUITE_P(Both, NavTree, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
