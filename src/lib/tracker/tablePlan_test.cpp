#include "tracker/tablePlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tracker/eventData.h"

namespace telemetry {
namespace {

// The written order as "name#place" for each name's members, the written one last, and each
// name's key as written after an earlier member.
std::vector<std::string> Sorted(std::vector<std::string_view> names) {
  MemberNames sorted = SortMemberNames(names);
  std::vector<std::string> out;
  for (const MemberNames::Name& name : sorted.names) {
    std::string text = std::string(sorted.Key(name, false)) + " <-";
    for (uint32_t k = name.first; k < name.last; ++k) {
      text += " " + std::to_string(sorted.order[k]);
    }
    out.push_back(text);
  }
  if (!sorted.names.empty()) {
    out.push_back("first: " + std::string(sorted.Key(sorted.names.front(), true)));
  }
  return out;
}

TEST(TablePlan, MemberNamesComeInByteOrderWithTheirKeysEscapedOnce) {
  struct Case {
    std::vector<std::string_view> names;
    std::vector<std::string> sorted;
  };
  const Case cases[] = {
      {{}, {}},
      {{"b", "c", "a"}, {",\"a\": <- 2", ",\"b\": <- 0", ",\"c\": <- 1", "first: \"a\":"}},
      // A name given three times: its members in the order given.
      {{"k", "j", "k", "k"}, {",\"j\": <- 1", ",\"k\": <- 0 2 3", "first: \"j\":"}},
      // Byte order (upper case first, a prefix before its longer names), and the escapes.
      {{"ab", "a", "B", "q\"\n"},
       {",\"B\": <- 2", ",\"a\": <- 1", ",\"ab\": <- 0", ",\"q\\\"\\n\": <- 3", "first: \"B\":"}},
      // A name that is no UTF-8 has no key, and nothing else is lost with it.
      {{"z", "\xFF", "a"}, {",\"a\": <- 2", ",\"z\": <- 0", " <- 1", "first: \"a\":"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(c.names), c.sorted);
  }
}

class PlanData : public EventDataImpl<PlanData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  int m_number = 1;
  quelt::PlatformString m_text = "t";
  std::optional<int> m_maybe;
};
inline const PropertyTable PlanData::s_apiPropertyDescs;
inline const PropertyTable PlanData::s_quorvPropertyDescs;

// What a plan of these tests holds: the names its table had.
struct NamesPlan {
  std::vector<std::string> names;
};
NamesPlan PlanOf(const PropertyList& table) {
  NamesPlan plan;
  for (const EventProperty& property : table) {
    plan.names.push_back(property.m_name);
  }
  return plan;
}

TEST(TablePlan, APlanIsFoundOnlyForTheTableItWasMadeFrom) {
  PropertyList table = {Property<&PlanData::m_number>("number"),
                        Property<&PlanData::m_text>("text")};
  EXPECT_EQ(FindPlan<NamesPlan>(table, 0), nullptr);
  RememberPlan(table, 0, PlanOf(table));
  ASSERT_NE(FindPlan<NamesPlan>(table, 0), nullptr);
  EXPECT_EQ(FindPlan<NamesPlan>(table, 1), nullptr);  // another variant of the same table
  PropertyList copy = table;                          // the same rows elsewhere
  EXPECT_EQ(FindPlan<NamesPlan>(copy, 0), nullptr);

  // The same table in place with a row changed, one way or another, is not the one the plan
  // was made from: its plan is made anew in the old one's place.
  auto changed = [&](auto change) {
    PropertyList before = table;
    RememberPlan(table, 0, PlanOf(table));
    change(table);
    bool found = FindPlan<NamesPlan>(table, 0) != nullptr;
    RememberPlan(table, 0, PlanOf(table));
    const NamesPlan* again = FindPlan<NamesPlan>(table, 0);
    EXPECT_TRUE(again && again->names == PlanOf(table).names);
    table = before;
    return found;
  };
  EXPECT_FALSE(changed([](PropertyList& t) { t[1].m_name = "texts"; }));
  EXPECT_FALSE(changed([](PropertyList& t) { t[1].m_name = "tex"; }));
  EXPECT_FALSE(changed([](PropertyList& t) { t[0] = Property<&PlanData::m_maybe>("number"); }));
  EXPECT_FALSE(changed([](PropertyList& t) { t[0].m_isArithmetic = 0; }));
  EXPECT_FALSE(changed([](PropertyList& t) { t[1].m_toString = nullptr; }));
  EXPECT_FALSE(changed([](PropertyList& t) { t.push_back(Property<&PlanData::m_text>("more")); }));
  EXPECT_FALSE(changed([](PropertyList& t) { t.pop_back(); }));
  // A change of what no plan reads keeps it.
  EXPECT_TRUE(changed([](PropertyList& t) { t[0].m_quorvFieldType = 10; }));

  // More tables than a thread keeps: the oldest plans go, the newest stay.
  std::vector<PropertyList> many(20, table);
  for (const PropertyList& other : many) {
    RememberPlan(other, 0, PlanOf(other));
  }
  EXPECT_EQ(FindPlan<NamesPlan>(many.front(), 0), nullptr);
  EXPECT_NE(FindPlan<NamesPlan>(many.back(), 0), nullptr);
}

}  // namespace
}  // namespace telemetry
