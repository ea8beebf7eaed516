// A project's SQL history and to-do items: which id asks for a new row, the two to-do
// lists, and the order of the history.
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "cli/rpc_client.h"
#include "tests/support/configured_server.h"
#include "tests/support/datasets.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;
using orv::test::memoText;

// Saves, loads and deletes SQL history and to-do items of a project over RPC. In both families a
// missing ID or an ID of 0 creates a row and returns its id, a known id updates that row and
// returns the same id, and an unknown id is an error. Each test wraps its save call in a lambda
// that adds the project, then compares loaded rows with the ids it collected; long texts pass
// through memoText() first.
class NavHistoryTodo : public BothBackends {
 protected:
  int64_t newProject() {
    return *server().db().queryInt("INSERT INTO NavProjects DEFAULT VALUES RETURNING ProjectID");
  }
  // Reads the column descriptions rather than a row, so it works on an empty result and also shows
  // columns whose null values a row would omit.
  std::vector<std::string> fieldNames(const json::value& ds) {
    std::vector<std::string> out;
    for (const auto& f : ds.at("fields").as_array()) out.emplace_back(f.at("name").as_string());
    return out;
  }
};

TEST_P(NavHistoryTodo, SqlHistoryZeroMeansNewAndLoadsByPosition) {
  const int64_t p = newProject();
  // Takes the parameters by value, so adding the project id changes only this copy.
  auto save = [&](json::object params) {
    params["ProjectID"] = p;
    return call("NavProject.SQLHistory.SaveItem", params).as_int64();
  };
  // The position comes from "Position"; an "ItemPosition" parameter is not read.
  const int64_t a = save({{"Position", 3}, {"ItemPosition", 0}, {"ItemText", "select 'a'"}});
  // An explicit 0 here and no ID at all in the call before must both create a row. The three bytes
  // are the euro sign in UTF-8, which checks a text beyond ASCII on the way in and out.
  const int64_t b = save({{"ID", 0}, {"Position", 1}, {"ItemText", "select \xE2\x82\xAC"}});
  EXPECT_NE(a, b);
  EXPECT_EQ(save({{"ID", a}, {"Position", 2}, {"ItemText", "select 'a2'"}}), a);
  EXPECT_EQ(
      error("NavProject.SQLHistory.SaveItem", {{"ID", 9999}, {"ProjectID", p}, {"ItemText", "x"}}),
      "SQL history item 9999 does not exist.");

  json::value ds = call("NavProject.SQLHistory.Load", {{"ProjectID", p}});
  EXPECT_EQ(fieldNames(ds), (std::vector<std::string>{"SQLHistoryID", "ItemPosition", "SQLText"}));
  EXPECT_EQ(ds.at("fields").as_array()[2].at("type"), 39);
  ASSERT_EQ(rows(ds).size(), 2u);
  // b at position 1 comes before a at position 2, although a was created first.
  EXPECT_EQ(rows(ds)[0].at("SQLHistoryID"), b);
  EXPECT_EQ(memoText(rows(ds)[0].at("SQLText")), "select \xE2\x82\xAC");
  EXPECT_EQ(rows(ds)[1].at("ItemPosition"), 2);
  EXPECT_EQ(memoText(rows(ds)[1].at("SQLText")), "select 'a2'");

  call("NavProject.SQLHistory.DeleteItem", {{"ID", a}});
  EXPECT_EQ(rows(call("NavProject.SQLHistory.Load", {{"ProjectID", p}})).size(), 1u);
  // A project id without any history gives an empty list, not an error.
  EXPECT_TRUE(rows(call("NavProject.SQLHistory.Load", {{"ProjectID", p + 1}})).empty());
}

TEST_P(NavHistoryTodo, TodoIdZeroListsAndConversionErrors) {
  const int64_t p = newProject();
  auto save = [&](json::object params) {
    params["ProjectID"] = p;
    return call("NavProject.Todo.SaveItem", params).as_int64();
  };
  const int64_t general =
      save({{"Status", 1}, {"Priority", 2}, {"ItemText", "write docs"}, {"AssignedTo", "Ann"}});
  // Naming an object is what separates this item from the first one: it appears in the per-object
  // list and not in the generic one.
  const int64_t tied = save({{"ID", 0},
                             {"Status", 0},
                             {"Priority", 5},
                             {"ItemText", "index it"},
                             {"ObjectType", 4},
                             {"ObjectSchema", "public"},
                             {"ObjectName", "orders"}});
  EXPECT_NE(general, tied);
  // An existing id updates that item and comes back; an unknown one is refused.
  EXPECT_EQ(save({{"ID", general}, {"Status", 2}, {"Priority", 2}, {"ItemText", "docs done"}}),
            general);
  EXPECT_EQ(error("NavProject.Todo.SaveItem", {{"ID", 17}, {"ProjectID", p}, {"ItemText", "x"}}),
            "To-do item 17 does not exist.");

  // An ID that is not an integer fails as a conversion error before anything runs.
  try {
    // Called on the client directly because the test needs the exception's code as well as its
    // text.
    server().client().call("NavProject.Todo.SaveItem",
                           {{"ID", "abc"}, {"ProjectID", p}, {"ItemText", "x"}});
    ADD_FAILURE() << "expected a conversion error";
  } catch (const orv::client::RpcError& e) {
    EXPECT_EQ(e.code(), -32602);
    // rfind with start 0 can only match at the beginning, so this is a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Can not convert ", 0), 0u) << e.what();
  }
  // Still the two items saved above: neither the unknown id 17 nor the unreadable "abc" left a
  // row.
  EXPECT_EQ(server().db().queryInt("SELECT COUNT(*) FROM NavTodoItems"), 2);

  json::value generic =
      call("NavProject.Todo.LoadItems", {{"ITEM_TYPE", "GENERIC"}, {"ProjectID", p}});
  EXPECT_EQ(fieldNames(generic), (std::vector<std::string>{"TodoID", "ProjectID", "TodoStatus",
                                                           "TodoText", "AssignedTo", "Priority"}));
  // An ASSERT, since the lines below index row 0 and must not run on an empty list.
  ASSERT_EQ(rows(generic).size(), 1u);
  EXPECT_EQ(rows(generic)[0].at("TodoID"), general);
  EXPECT_EQ(rows(generic)[0].at("TodoStatus"), 2);
  EXPECT_EQ(memoText(rows(generic)[0].at("TodoText")), "docs done");

  // Anything but exactly "GENERIC" (lower case, absent) gives the per-object list.
  for (const json::object& params :
       {json::object{{"ITEM_TYPE", "generic"}, {"ProjectID", p}}, json::object{{"ProjectID", p}}}) {
    json::value ds = call("NavProject.Todo.LoadItems", params);
    // Nine columns against six in the generic list, so the column count alone tells which list was
    // served.
    EXPECT_EQ(fieldNames(ds).size(), 9u);
    ASSERT_EQ(rows(ds).size(), 1u);
    EXPECT_EQ(rows(ds)[0].at("TodoID"), tied);
    EXPECT_EQ(rows(ds)[0].at("ObjectName"), "orders");
    EXPECT_EQ(rows(ds)[0].at("ObjectType"), 4);
  }

  call("NavProject.Todo.DeleteItem", {{"ID", tied}});
  // Without ITEM_TYPE this is the per-object list, so it is empty even though the generic item was
  // not deleted.
  EXPECT_TRUE(rows(call("NavProject.Todo.LoadItems", {{"ProjectID", p}})).empty());
}

INSTANTIATE_TEST_SUITE_P(Both, NavHistoryTodo, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
