// Saved backup and restore projects: two groups that work alike on separate tables.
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
using orv::test::memo;

constexpr const char* kS1 = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* kS2 = "{22222222-2222-2222-2222-222222222222}";

class EMProjects : public BothBackends {};

TEST_P(EMProjects, SaveLoadAndDeleteInBothGroups) {
  call("EM.Servers.SaveServer", {{"ID", kS1}, {"FolderIDStr", "0"}, {"aSERVERTYPE", 6}});
  call("EM.Servers.SaveServer", {{"ID", kS2}, {"FolderIDStr", "0"}, {"aSERVERTYPE", 2}});

  for (const std::string group : {"EM.Backup", "EM.Restore"}) {
    SCOPED_TRACE(group);
    json::value ds = call(group + ".LoadItems");
    std::vector<int64_t> types;
    for (const auto& f : ds.at("fields").as_array()) types.push_back(f.at("type").as_int64());
    EXPECT_EQ(types, (std::vector<int64_t>{4, 14, 35, 24, 39}));
    EXPECT_TRUE(rows(ds).empty());

    const std::string data = "path='C:\\x'\r\nlevel=2";
    int64_t p1 =
        call(group + ".Save",
             {{"ID", "null"}, {"ServerID", kS1}, {"Database", "it's"}, {"ProjectData", data}})
            .as_int64();
    int64_t p2 = call(group + ".Save", {{"ID", "null"}, {"ServerID", kS2}}).as_int64();
    EXPECT_NE(p1, p2);
    // The number sent as a JSON number works like its digits; the project is updated.
    EXPECT_EQ(call(group + ".Save", {{"ID", p2}, {"ServerID", kS2}, {"Database", "b"}}), p2);

    ds = call(group + ".LoadItems");
    ASSERT_EQ(rows(ds).size(), 2u);
    for (const auto& r : rows(ds)) {
      if (r.at("ProjectID") == p1) {
        EXPECT_EQ(r.at("ServerType"), 6);
        EXPECT_EQ(r.at("ServerID"), kS1);
        EXPECT_EQ(r.at("Database"), "it's");
        EXPECT_EQ(r.at("ProjectData"), memo(data).c_str());
      } else {
        EXPECT_EQ(r.at("ProjectID"), p2);
        EXPECT_EQ(r.at("ServerType"), 2);
        EXPECT_EQ(r.at("Database"), "b");
      }
    }

    // Refused saves change nothing: no ID, a number that names no project, a server that
    // is not registered.
    const std::string before = json::serialize(call(group + ".LoadItems"));
    EXPECT_NE(error(group + ".Save", {{"ServerID", kS1}}).find("\"ID\""), std::string::npos);
    const std::string kind = group == "EM.Backup" ? "Backup" : "Restore";
    EXPECT_EQ(error(group + ".Save", {{"ID", "999"}, {"ServerID", kS1}}),
              kind + " project 999 does not exist.");
    EXPECT_NE(error(group + ".Save",
                    {{"ID", "null"}, {"ServerID", "{33333333-3333-3333-3333-333333333333}"}}),
              "");
    // An absent ID in a delete reads as 0 and matches nothing.
    call(group + ".Delete");
    EXPECT_EQ(json::serialize(call(group + ".LoadItems")), before);
  }

  // The groups are independent: the same numbers exist in both, a delete touches one.
  call("EM.Backup.Delete", {{"ID", 1}});
  EXPECT_EQ(rows(call("EM.Backup.LoadItems")).size(), 1u);
  EXPECT_EQ(rows(call("EM.Restore.LoadItems")).size(), 2u);

  // A project of a server that is no longer registered is not listed (nor kept).
  call("EM.Servers.DeleteServer", {{"ID", kS2}});
  EXPECT_TRUE(rows(call("EM.Backup.LoadItems")).empty());
  json::value restores = call("EM.Restore.LoadItems");
  ASSERT_EQ(rows(restores).size(), 1u);
  EXPECT_EQ(rows(restores)[0].at("ServerID"), kS1);
  EXPECT_EQ(server().db().queryInt("SELECT COUNT(*) FROM RestoreProjects"), 1);
}

INSTANTIATE_TEST_SUITE_P(Both, EMProjects, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
