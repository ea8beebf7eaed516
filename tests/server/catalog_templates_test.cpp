// The catalog (global, or a project's when the call carries ProjectID) and the code
// templates, whose large texts must come back byte for byte as UTF-16LE.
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

// A text built from code points, in the two encodings it travels in.
struct Text {
  std::string utf8, utf16le;
  void add(char32_t cp) {
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xC0 | cp >> 6);
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8 += static_cast<char>(0xE0 | cp >> 12);
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | cp >> 18);
      utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    }
    auto unit = [&](unsigned u) {
      utf16le += static_cast<char>(u & 0xFF);
      utf16le += static_cast<char>(u >> 8);
    };
    if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
};

class CatalogTemplates : public BothBackends {
 protected:
  int64_t newProject() {
    return *server().db().queryInt("INSERT INTO NavProjects DEFAULT VALUES RETURNING ProjectID");
  }
  std::vector<std::string> column(const json::value& ds, const char* name) {
    std::vector<std::string> out;
    for (const auto& r : rows(ds)) out.emplace_back(r.at(name).as_string());
    return out;
  }
  std::vector<std::string> fieldNames(const json::value& ds) {
    std::vector<std::string> out;
    for (const auto& f : ds.at("fields").as_array()) out.emplace_back(f.at("name").as_string());
    return out;
  }
};

TEST_P(CatalogTemplates, ProjectIdPresenceChoosesTheCatalog) {
  const int64_t p = newProject();
  auto group = [&](json::object params) {
    params["ContentType"] = 2;
    return call("Catalog.SaveGroup", params).as_int64();
  };
  // Global folders: no ProjectID, or ProjectID sent as null.
  const int64_t g1 = group({{"FolderName", "g1"}, {"FolderPosition", 2}});
  const int64_t g2 = group({{"FolderName", "g2"}, {"FolderPosition", 1}, {"ProjectID", nullptr}});
  const int64_t g3 = group({{"FolderID", 0}, {"FolderName", "g3"}, {"ParentFolder", g2}});
  const int64_t pf = group({{"FolderName", "mine"}, {"ProjectID", p}});
  EXPECT_EQ(call("Catalog.SaveGroup", {{"FolderName", "other type"}, {"ContentType", 3}}).kind(),
            json::kind::int64);
  // Saving with an id updates that folder and returns the id.
  EXPECT_EQ(group({{"FolderID", g1}, {"FolderName", "g1'"}, {"FolderPosition", 2}}), g1);
  EXPECT_EQ(error("Catalog.SaveGroup", {{"FolderID", 9999}, {"FolderName", "x"}}),
            "Catalog folder 9999 does not exist.");
  EXPECT_EQ(
      error("Catalog.SaveGroup", {{"FolderID", g2}, {"FolderName", "g2"}, {"ParentFolder", g3}}),
      "Catalog folder " + std::to_string(g2) +
          " cannot be filed under itself or one of its subfolders.");

  json::value global = call("Catalog.LoadItems", {{"ITEM_TYPE", "FOLDER"}, {"ContentType", 2}});
  EXPECT_EQ(fieldNames(global),
            (std::vector<std::string>{"FolderID", "ParentFolder", "FolderName", "FolderPosition"}));
  // By parent (the top level, 0, first), then position.
  EXPECT_EQ(column(global, "FolderName"), (std::vector<std::string>{"g2", "g1'", "g3"}));
  EXPECT_EQ(rows(global)[0].at("ParentFolder"), 0);

  json::value mine =
      call("Catalog.LoadItems", {{"ITEM_TYPE", "FOLDER"}, {"ContentType", 2}, {"ProjectID", p}});
  EXPECT_EQ(fieldNames(mine).back(), "ProjectID");
  EXPECT_EQ(column(mine, "FolderName"), std::vector<std::string>{"mine"});
  // ProjectID 0 is still the project form: project 0's (empty) catalog, not the global one.
  json::value zero =
      call("Catalog.LoadItems", {{"ITEM_TYPE", "FOLDER"}, {"ContentType", 2}, {"ProjectID", 0}});
  EXPECT_EQ(fieldNames(zero).size(), 5u);
  EXPECT_TRUE(rows(zero).empty());

  // Items, global and in the project; ItemID 0 asks for a new one.
  auto item = [&](json::object params) {
    params["ContentType"] = 2;
    return call("Catalog.SaveItem", params).as_int64();
  };
  const int64_t i1 = item({{"ItemID", 0}, {"FolderID", g3}, {"ItemName", "i1"}, {"ItemText", "t"}});
  const int64_t i2 = item({{"ItemName", "loose"}});
  const int64_t ip = item({{"ProjectID", p}, {"FolderID", pf}, {"ItemName", "ip"}});
  EXPECT_EQ(item({{"ItemID", i1}, {"FolderID", g3}, {"ItemName", "i1"}, {"ItemText", "t2"}}), i1);
  // "folder" in small letters is not FOLDER: items come back.
  json::value items = call("Catalog.LoadItems", {{"ITEM_TYPE", "folder"}, {"ContentType", 2}});
  EXPECT_EQ(fieldNames(items), (std::vector<std::string>{"ItemID", "ItemName", "ItemText",
                                                         "FolderID", "ItemPosition"}));
  EXPECT_EQ(rows(items).size(), 2u);
  json::value projectItems = call("Catalog.LoadItems", {{"ContentType", 2}, {"ProjectID", p}});
  ASSERT_EQ(rows(projectItems).size(), 1u);
  EXPECT_EQ(rows(projectItems)[0].at("ItemID"), ip);

  // DeleteItem without ITEM_TYPE deletes the item with that id, never the folder with
  // the same number.
  ASSERT_EQ(i2, g2);  // fresh ids: both are 2 here, which is what makes the case sharp
  call("Catalog.DeleteItem", {{"ID", i2}});
  EXPECT_EQ(*server().db().queryInt("SELECT COUNT(*) FROM CatalogFolders WHERE FolderID = :i",
                                    {{"i", g2}}),
            1);
  // A folder takes its subfolders and their items along.
  call("Catalog.DeleteItem", {{"ITEM_TYPE", "FOLDER"}, {"ID", g2}});
  EXPECT_EQ(column(call("Catalog.LoadItems", {{"ITEM_TYPE", "FOLDER"}, {"ContentType", 2}}),
                   "FolderName"),
            std::vector<std::string>{"g1'"});
  EXPECT_TRUE(rows(call("Catalog.LoadItems", {{"ContentType", 2}})).empty());
  EXPECT_EQ(rows(call("Catalog.LoadItems", {{"ContentType", 2}, {"ProjectID", p}})).size(), 1u);
}

TEST_P(CatalogTemplates, CodeTemplatesRoundTripLargeTextsExactly) {
  json::value none = call("CodeTemplate.Load", {{"ServerType", 4}});
  EXPECT_EQ(fieldNames(none), std::vector<std::string>{"Templates"});
  EXPECT_EQ(none.at("fields").as_array()[0].at("type"), 39);
  EXPECT_TRUE(rows(none).empty());

  // About 1 MB of UTF-8 with line breaks, quotes, backslashes, accents and emoji.
  Text big;
  const char32_t pattern[] = {U'S',  U'E', U'L',   U'\'',   U'\\', U'"', U'\r', U'\n',
                              U'\t', 0xE9, 0x20AC, 0x1F600, U'%',  U'd', U':',  U'x'};
  while (big.utf8.size() < (1u << 20))
    for (char32_t cp : pattern) big.add(cp);
  Text small;
  for (char32_t cp : {U'a', U'b'}) small.add(cp);

  EXPECT_TRUE(
      call("CodeTemplate.Save", {{"ServerType", 4}, {"CodeTemplates", big.utf8}}).is_null());
  call("CodeTemplate.Save", {{"ServerType", 5}, {"CodeTemplates", small.utf8}});
  json::value ds = call("CodeTemplate.Load", {{"ServerType", 4}});
  ASSERT_EQ(rows(ds).size(), 1u);
  const std::string got = decodeBase64(rows(ds)[0].at("Templates").as_string());
  EXPECT_EQ(got.size(), big.utf16le.size());
  EXPECT_TRUE(got == big.utf16le);

  // Saving again replaces the text of that server type only.
  call("CodeTemplate.Save", {{"ServerType", 4}, {"CodeTemplates", small.utf8}});
  for (int type : {4, 5}) {
    json::value again = call("CodeTemplate.Load", {{"ServerType", type}});
    ASSERT_EQ(rows(again).size(), 1u);
    EXPECT_EQ(decodeBase64(rows(again)[0].at("Templates").as_string()), small.utf16le);
  }
  EXPECT_EQ(server().db().queryInt("SELECT COUNT(*) FROM CodeTemplates"), 2);
}

INSTANTIATE_TEST_SUITE_P(Both, CatalogTemplates, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
