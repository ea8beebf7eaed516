// Favourite folders and favourite connections.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "rpc/value.h"
#include "tests/support/configured_server.h"
#include "tests/support/datasets.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;
using orv::test::fieldTypes;

// Checks how favourite folders are created, updated, ordered and deleted, and how favourites are
// filed in them, over RPC calls to a running server. The tests build their data in order of
// dependency: a server, its connections, a folder and then the favourite that ties a connection to
// a folder. The fixture turns the loaded favourites into sorted text lines, so whole states can be
// compared at once. The last steps delete folders or connections and check that the favourites
// depending on them disappear.
constexpr const char* kS1 = "{11111111-1111-1111-1111-111111111111}";

class EMFavourites : public BothBackends {
 protected:
  // Serves both cases: id "null" creates a folder and a number updates that one, and either way
  // the folder's number is returned. pos is sent each time, but the server uses it only for an
  // update.
  int64_t saveFolder(const std::string& id, const std::string& parent, const std::string& name,
                     int64_t pos = 0) {
    return call("EM.FavCon.SaveFolder", {{"IDStr", id},
                                         {"ParentFolderIDStr", parent},
                                         {"NewFolderName", name},
                                         {"Position", pos}})
        .as_int64();
  }
  // The favourites as "ItemType ItemName ItemID folder pos" lines, sorted (the load
  // itself has no order).
  std::vector<std::string> favourites() {
    json::value ds = call("EM.FavCon.LoadConnections");
    std::vector<std::string> out;
    for (const auto& r : rows(ds)) {
      // The tests register this one server only, so it is checked here and left out of the lines.
      EXPECT_EQ(r.at("ServerID"), kS1);
      // A template or registered database has an empty name, which leaves two blanks in its line,
      // as in "REGDB  1 1 4". A field missing from the row makes at() throw.
      out.push_back(std::string(r.at("ItemType").as_string()) + " " +
                    std::string(r.at("ItemName").as_string()) + " " +
                    std::to_string(r.at("ItemID").as_int64()) + " " +
                    std::to_string(r.at("FolderID").as_int64()) + " " +
                    std::to_string(r.at("Pos").as_int64()));
    }
    // Expected lists must be in the same byte order. The blank sorts before letters, so "SERVERDB
    // 0" comes before "SERVERDB O'Hara".
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(EMFavourites, FoldersNewUpdatedOrderedAndDeleted) {
  json::value ds = call("EM.FavCon.LoadFolders");
  EXPECT_EQ(fieldTypes(ds), (std::vector<int64_t>{14, 24, 42, 4, 39}));
  // One folder without a parent exists from the start. Its number is read here rather than
  // assumed, since the new folders hang below it.
  ASSERT_EQ(rows(ds).size(), 1u);
  EXPECT_EQ(rows(ds)[0].at("FolderName"), "Favorites");
  EXPECT_FALSE(rows(ds)[0].as_object().contains("ParentFolder"));
  const int64_t root = rows(ds)[0].at("FolderID").as_int64();
  const std::string rootStr = std::to_string(root);

  // A new folder gets name and parent only, whatever position is sent.
  int64_t team = saveFolder("null", rootStr, "Team's", 5);
  // The word for a new folder is accepted in capitals as well.
  int64_t mine = saveFolder("NULL", rootStr, "Mine", 1);
  int64_t sub = saveFolder("null", std::to_string(team), "Sub");
  ds = call("EM.FavCon.LoadFolders");
  ASSERT_EQ(rows(ds).size(), 4u);
  // t refers into ds and is invalid once ds is loaded again below. Row 1 is team, because the root
  // has no parent and comes first. Its position is 0 although 5 was sent.
  const json::object& t = rows(ds)[1].as_object();
  EXPECT_EQ(t.at("FolderID"), team);
  EXPECT_EQ(t.at("FolderName"), "Team's");
  EXPECT_EQ(t.at("Pos"), 0);
  EXPECT_FALSE(t.contains("TreeAttributes"));

  // Saving it with its number applies the position and empties the tree attributes.
  server().db().execute("UPDATE FavFolders SET TreeAttributes = 'open' WHERE FolderID = :id",
                        {{"id", mine}});
  // The folder gets a tree attribute directly in the database first, so that there is something
  // for this save to empty.
  EXPECT_EQ(saveFolder(std::to_string(mine), rootStr, "Mine", 7), mine);
  EXPECT_EQ(saveFolder(std::to_string(team), rootStr, "Team's", 3), team);
  // Ordered by parent, then number: positions never reorder.
  ds = call("EM.FavCon.LoadFolders");
  std::vector<int64_t> order;
  for (const auto& r : rows(ds)) order.push_back(r.at("FolderID").as_int64());
  // Sorted by position, sub (0) would come before team (3) and mine (7). It comes last because its
  // parent team has a higher number than root, the parent of the other two.
  EXPECT_EQ(order, (std::vector<int64_t>{root, team, mine, sub}));
  EXPECT_EQ(rows(ds)[2].at("Pos"), 7);
  // After the update the field is present and empty, whereas the row of a new folder has no such
  // key at all.
  EXPECT_EQ(rows(ds)[2].at("TreeAttributes"), "");

  // Refused: the same name twice under one parent, a number that names no folder.
  const std::string before = json::serialize(call("EM.FavCon.LoadFolders"));
  // The name "Mine" is already taken under root. Any error will do here, while the next refusal
  // must have the exact text.
  EXPECT_NE(error("EM.FavCon.SaveFolder",
                  {{"IDStr", "null"}, {"ParentFolderIDStr", rootStr}, {"NewFolderName", "Mine"}}),
            "");
  EXPECT_EQ(error("EM.FavCon.SaveFolder",
                  {{"IDStr", "999"}, {"ParentFolderIDStr", rootStr}, {"NewFolderName", "x"}}),
            "Favourites folder 999 does not exist.");
  EXPECT_EQ(json::serialize(call("EM.FavCon.LoadFolders")), before);

  // A folder with subfolders stays; a deleted folder takes its favourites along.
  call("EM.Servers.SaveServer", {{"ID", kS1}, {"FolderIDStr", "0"}});
  // The favourite saved next needs an existing template, and this one gets number 1 as the first
  // of its server.
  call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS1}});
  call("EM.FavCon.SaveConnection",
       {{"ItemType", "CONTEMPLATE"}, {"ServerID", kS1}, {"ItemID", 1}, {"FolderID", sub}});
  EXPECT_EQ(
      error("EM.FavCon.DeleteFolder", {{"ID", team}}),
      "Cannot delete favourites folder " + std::to_string(team) + ": it still holds subfolders.");
  EXPECT_EQ(json::serialize(call("EM.FavCon.LoadFolders")), before);
  // sub goes first, because team is refused as long as it holds a subfolder. The favourite was
  // filed in sub and must go with it.
  call("EM.FavCon.DeleteFolder", {{"ID", sub}});
  call("EM.FavCon.DeleteFolder", {{"ID", team}});
  EXPECT_TRUE(favourites().empty());
  // The root and "Mine" remain.
  EXPECT_EQ(rows(call("EM.FavCon.LoadFolders")).size(), 2u);
}

TEST_P(EMFavourites, ConnectionsSavedMovedDeletedAndCascaded) {
  call("EM.Servers.SaveServer", {{"ID", kS1}, {"FolderIDStr", "0"}});
  call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS1}});
  call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}});
  call("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "O'Hara"}});
  // An empty name is a valid key for a server-side database. The case below that sends neither
  // kind nor item finds this entry.
  call("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", ""}});
  int64_t other = call("EM.FavCon.SaveFolder",
                       {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "o"}})
                      .as_int64();

  json::value ds = call("EM.FavCon.LoadConnections");
  EXPECT_EQ(fieldTypes(ds), (std::vector<int64_t>{35, 24, 42, 3, 1, 4}));
  EXPECT_TRUE(rows(ds).empty());

  // The kind word ignores case; any other text, none included, is a server-side database
  // whose name comes from "ItemID".
  struct Case {
    const char* itemType;  // nullptr: absent
    json::value itemId;    // null: absent
  };
  // The empty braces make a JSON null, so the last case sends neither ItemType nor ItemID and
  // stands for the server-side database named "".
  const Case cases[] = {{"contemplate", 1}, {"RegDb", 1}, {"SERVERDB", "O'Hara"}, {nullptr, {}}};
  for (const Case& c : cases) {
    json::object params{{"ServerID", kS1}, {"FolderID", 1}, {"Pos", 4}};
    // An absent value is left out of the parameters rather than sent as null.
    if (c.itemType) params["ItemType"] = c.itemType;
    if (!c.itemId.is_null()) params["ItemID"] = c.itemId;
    call("EM.FavCon.SaveConnection", params);
  }
  // The kind comes back in capitals however it was sent. Templates and registered databases carry
  // their number and no name; server-side databases carry their name and the number 0.
  EXPECT_EQ(favourites(), (std::vector<std::string>{"CONTEMPLATE  1 1 4", "REGDB  1 1 4",
                                                    "SERVERDB  0 1 4", "SERVERDB O'Hara 0 1 4"}));

  // Saving again moves the favourite instead of adding a second one.
  call("EM.FavCon.SaveConnection", {{"ItemType", "CONTEMPLATE"},
                                    {"ServerID", kS1},
                                    {"ItemID", 1},
                                    {"FolderID", other},
                                    {"Pos", 2}});
  // The kind "x" again means a server-side database. No Pos is sent, so the position of this
  // favourite falls from 4 to 0 instead of being kept.
  call("EM.FavCon.SaveConnection",
       {{"ItemType", "x"}, {"ServerID", kS1}, {"ItemID", "O'Hara"}, {"FolderID", other}});
  const std::string o = std::to_string(other);
  const std::vector<std::string> moved = {"CONTEMPLATE  1 " + o + " 2", "REGDB  1 1 4",
                                          "SERVERDB  0 1 4", "SERVERDB O'Hara 0 " + o + " 0"};
  EXPECT_EQ(favourites(), moved);

  // A favourite needs its connection and its folder.
  for (const json::object& params :
       {json::object{{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 5}, {"FolderID", 1}},
        json::object{{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 1}, {"FolderID", 99}},
        json::object{{"ServerID", kS1}, {"ItemID", "nope"}, {"FolderID", 1}}})
    EXPECT_NE(error("EM.FavCon.SaveConnection", params), "") << json::serialize(params);
  // Database 5, folder 99 and the name "nope" do not exist. The second call names a favourite
  // already filed in folder 1, so a failed move must leave it there.
  EXPECT_EQ(favourites(), moved);

  // No folder is sent: kind, server and item are enough to find a favourite.
  call("EM.FavCon.DeleteConnection", {{"ItemType", "regdb"}, {"ServerID", kS1}, {"ItemID", 1}});
  call("EM.FavCon.DeleteConnection", {{"ServerID", kS1}});  // the empty name
  EXPECT_EQ(favourites(), (std::vector<std::string>{"CONTEMPLATE  1 " + o + " 2",
                                                    "SERVERDB O'Hara 0 " + o + " 0"}));

  // Deleting the connection removes its favourite.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "TEMPLATE"}, {"ServerID", kS1}, {"ID", 1}});
  // DeleteItem has its own words and keys: a template is TEMPLATE rather than CONTEMPLATE, and a
  // server-side database is named by DBName rather than ItemID.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "SERVERDB"}, {"ServerID", kS1}, {"DBName", "O'Hara"}});
  EXPECT_TRUE(favourites().empty());
}

// Each test runs once per backend, so the cascades and the sort order must be the same on all of
// them.
INSTANTIATE_TEST_SUITE_P(Both, EMFavourites, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
