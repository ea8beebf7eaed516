#include "datapump/engine/table_expansion.h"

#include <algorithm>
#include <map>
#include <memory>

#include "datapump/connections/names.h"

namespace orv::pump {

bool isAllTables(const std::string& sourceName, std::string& schema) {
  std::string_view name = trimView(sourceName);
  if (name == "*") {
    schema.clear();
    return true;
  }
  // The shortest schema form has three characters, as in "a.*". Testing the length first also
  // keeps size() - 2 from wrapping round on a shorter name.
  if (name.size() < 3 || name.substr(name.size() - 2) != ".*") return false;
  auto parts = splitQualifiedName(name.substr(0, name.size() - 2));
  // More than one part before the ".*", or an empty one, makes this an ordinary source name;
  // `schema` is then left as it was.
  if (parts.size() != 1 || parts[0].empty()) return false;
  schema = parts[0];
  return true;
}

std::vector<TableRef> orderByForeignKeys(std::vector<TableRef> tables) {
  // With the tables sorted by name, the lowest free index below is also the first name, whatever
  // order the source listed them in.
  std::sort(tables.begin(), tables.end(),
            [](const TableRef& a, const TableRef& b) { return a.name < b.name; });
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < tables.size(); ++i) index[tables[i].name] = i;
  // Tables each one waits for: those it refers to among these, itself left out.
  std::vector<std::vector<std::size_t>> waitsFor(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i)
    for (const auto& ref : tables[i].references) {
      auto it = index.find(ref);
      // A table that refers to itself must not wait for itself, or it could never become ready.
      if (it != index.end() && it->second != i) waitsFor[i].push_back(it->second);
    }
  std::vector<char> placed(tables.size(), 0);
  std::vector<TableRef> out;
  // Each round places one table and then scans again from the start. With a referring to c, and b
  // and c free, the result is b, c, a.
  while (out.size() < tables.size()) {
    std::size_t pick = tables.size();
    for (std::size_t i = 0; i < tables.size() && pick == tables.size(); ++i) {
      if (placed[i]) continue;
      bool ready = std::all_of(waitsFor[i].begin(), waitsFor[i].end(),
                               [&](std::size_t j) { return placed[j] != 0; });
      if (ready) pick = i;
    }
    if (pick == tables.size())  // only cycles remain
      for (std::size_t i = 0; i < tables.size() && pick == tables.size(); ++i)
        if (!placed[i]) pick = i;
    placed[pick] = 1;
    out.push_back(tables[pick]);
  }
  return out;
}

std::vector<std::string> expandAllTables(PumpProject& project, Connection& source,
                                         std::vector<std::int64_t>& sizes,
                                         std::vector<DatabaseObject>* objects) {
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<PumpTransfer>> expanded;
  sizes.clear();
  for (auto& t : project.transfers) {
    std::string schema;
    if (!isAllTables(t->sourceName, schema)) {
      expanded.push_back(std::move(t));
      sizes.push_back(-1);
      continue;
    }
    auto tables = orderByForeignKeys(source.listTables(schema));
    std::string names;
    for (const auto& table : tables) {
      auto one = std::make_unique<PumpTransfer>();
      std::string part = transferNamePart(table.name);
      one->sourceName = schema.empty() ? part : transferNamePart(schema) + "." + part;
      one->destinationName = part;
      one->ownRowsOnly = table.hasListedChildren;
      one->virtualSql = table.virtualSql;
      names += (names.empty() ? "" : ", ") + part;
      expanded.push_back(std::move(one));
      sizes.push_back(table.size);
    }
    // The objects besides the tables never stop the move: a source that cannot list them
    // (a missing privilege) names them left out.
    if (objects) try {
        for (auto& o : source.listObjects(schema)) objects->push_back(std::move(o));
      } catch (const std::exception& e) {
        objects->push_back({"objects",
                            t->sourceName,
                            "",
                            {},
                            std::string("the source cannot list them: ") + e.what()});
      }
    lines.push_back("\"" + t->sourceName + "\" stands for " + std::to_string(tables.size()) +
                    (tables.size() == 1 ? " table" : " tables") +
                    (names.empty() ? "" : ": " + names));
  }
  project.transfers = std::move(expanded);
  return lines;
}

std::vector<std::size_t> startOrder(const std::vector<std::int64_t>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool ua = sizes[a] < 0, ub = sizes[b] < 0;
    // Two unknown sizes compare as equal, and the stable sort keeps their project order: sizes 10,
    // -1, 500, -1 give the order 1, 3, 2, 0.
    if (ua || ub) return ua && !ub;
    return sizes[a] > sizes[b];
  });
  return order;
}

}  // namespace orv::pump
