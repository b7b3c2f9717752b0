#include "tracker/rememberedOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telemetry {
namespace {

struct Item {
  std::string name;
  size_t place;
};

// Sorted by name, then place, remembered under `table`; the names in the order they came out.
std::vector<std::string> Sorted(const void* table, std::vector<std::string> names) {
  std::vector<Item> items;
  for (size_t i = 0; i < names.size(); ++i) {
    items.push_back({names[i], i});
  }
  SortByRememberedOrder(
      std::span<Item>(items), table,
      [](const Item& a, const Item& b) {
        int order = a.name.compare(b.name);
        return order != 0 ? order < 0 : a.place < b.place;
      },
      [](const Item& item) { return item.place; });
  std::vector<std::string> out;
  for (const Item& item : items) {
    out.push_back(item.name + "#" + std::to_string(item.place));
  }
  return out;
}

TEST(RememberedOrder, AnOrderRememberedIsTakenOnlyWhereItStillSorts) {
  const int tables[3] = {};
  struct Case {
    const void* table;
    std::vector<std::string> names;
    std::vector<std::string> sorted;
  };
  const Case cases[] = {
      {&tables[0], {"b", "c", "a"}, {"a#2", "b#0", "c#1"}},
      // The same table again, and with other names at the same places.
      {&tables[0], {"b", "c", "a"}, {"a#2", "b#0", "c#1"}},
      {&tables[0], {"z", "y", "x"}, {"x#2", "y#1", "z#0"}},
      {&tables[0], {"a", "b", "c"}, {"a#0", "b#1", "c#2"}},
      // Fewer or more members than remembered, and a name given twice (the later one last).
      {&tables[0], {"b", "a"}, {"a#1", "b#0"}},
      {&tables[0], {"d", "b", "a", "c"}, {"a#2", "b#1", "c#3", "d#0"}},
      {&tables[0], {"k", "j", "k"}, {"j#1", "k#0", "k#2"}},
      {&tables[0], {"k", "j", "k"}, {"j#1", "k#0", "k#2"}},
      // Other tables beside it, more of them than are kept, then the first again.
      {&tables[1], {"q", "p"}, {"p#1", "q#0"}},
      {&tables[2], {}, {}},
      {&tables[1], {"p", "q"}, {"p#0", "q#1"}},
      {&tables[0], {"c", "a", "b"}, {"a#1", "b#2", "c#0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(c.table, c.names), c.sorted);
  }
  // More tables than a thread keeps: every one still sorts right.
  std::vector<int> many(20);
  for (int round = 0; round < 2; ++round) {
    for (int& table : many) {
      EXPECT_EQ(Sorted(&table, {"n", "m", "o"}), (std::vector<std::string>{"m#1", "n#0", "o#2"}));
    }
  }
}

}  // namespace
}  // namespace telemetry
