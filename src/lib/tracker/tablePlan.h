// Plans that a serializer makes once for a property table and keeps on its thread.
//
// The events of one table are written alike event after event: the members' order, their
// escaped names and how each value is read follow from the table alone. A serializer works
// that out once into a plan of its own type and finds it again by the table's address. An
// address is only a guess (a table that went may leave its address to another), so a plan is
// taken only while the table still has, property by property, the name and the fields that
// choose how its value is read that the plan was made from; else the caller makes a new one.
//
// Each plan type keeps a few tables per thread; a plan found stays valid until the next call
// of `RememberPlan` for its type on the thread.
//
// `MemberNames` is the part both serializers' plans have: an object's members put in order by
// name, with their names escaped once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tracker/eventProperty.h"

namespace telemetry {

namespace detail {

// What a plan relies on of one property.
struct PropertyShape {
  std::string name;
  const std::type_info* valueType;
  const std::type_info* innerType;
  const std::type_info* elementType;
  uint32_t flags;

  static uint32_t FlagsOf(const EventProperty& p) {
    return uint32_t{p.m_isContainer != 0} | uint32_t{p.m_isSequence != 0} << 1 |
           uint32_t{p.m_isOptional != 0} << 2 | uint32_t{p.m_isBoolean != 0} << 3 |
           uint32_t{p.m_isArithmetic != 0} << 4 | uint32_t{p.m_isDuration != 0} << 5 |
           uint32_t{p.m_address != nullptr} << 6 | uint32_t{p.m_hasValue != nullptr} << 7 |
           uint32_t{p.m_isSupported != nullptr} << 8 | uint32_t{p.m_toString != nullptr} << 9 |
           uint32_t{p.m_toStringArray != nullptr} << 10;
  }
  static PropertyShape Of(const EventProperty& p) {
    return {p.m_name, p.m_valueType, p.m_innerType, p.m_elementType, FlagsOf(p)};
  }
  bool Matches(const EventProperty& p) const {
    return valueType == p.m_valueType && innerType == p.m_innerType &&
           elementType == p.m_elementType && flags == FlagsOf(p) &&
           name.size() == p.m_name.size() &&
           std::memcmp(name.data(), p.m_name.data(), name.size()) == 0;
  }
};

template <typename Plan>
struct RememberedPlan {
  const PropertyList* table = nullptr;
  uint64_t variant = 0;
  std::vector<PropertyShape> shapes;
  std::optional<Plan> plan;

  bool Fits(const PropertyList& of, uint64_t of_variant) const {
    if (table != &of || variant != of_variant || shapes.size() != of.size()) {
      return false;
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      if (!shapes[i].Matches(of[i])) {
        return false;
      }
    }
    return true;
  }
};

template <typename Plan>
struct RememberedPlans {
  static constexpr size_t kTables = 8;
  std::array<RememberedPlan<Plan>, kTables> entries;
  size_t next = 0;

  static RememberedPlans& OfThisThread() {
    thread_local RememberedPlans plans;
    return plans;
  }
};

}  // namespace detail

// The plan made for `table` (and `variant`, whatever else the plan depends on) on this
// thread, if the table is still the one it was made from; else null.
template <typename Plan>
const Plan* FindPlan(const PropertyList& table, uint64_t variant) {
  for (const auto& entry : detail::RememberedPlans<Plan>::OfThisThread().entries) {
    if (entry.plan && entry.Fits(table, variant)) {
      return &*entry.plan;
    }
  }
  return nullptr;
}

// Keeps `plan`, made from `table` as it is now, in place of the table's old plan or else of
// the oldest one kept.
template <typename Plan>
const Plan& RememberPlan(const PropertyList& table, uint64_t variant, Plan plan) {
  auto& plans = detail::RememberedPlans<Plan>::OfThisThread();
  detail::RememberedPlan<Plan>* kept = nullptr;
  for (auto& entry : plans.entries) {
    if (entry.table == &table && entry.variant == variant) {
      kept = &entry;  // a plan of a table that changed: made anew in its place
      break;
    }
  }
  if (!kept) {
    kept = &plans.entries[plans.next];
    plans.next = (plans.next + 1) % plans.entries.size();
  }
  auto& entry = *kept;
  entry.table = &table;
  entry.variant = variant;
  entry.shapes.clear();
  for (const EventProperty& property : table) {
    entry.shapes.push_back(detail::PropertyShape::Of(property));
  }
  entry.plan = std::move(plan);
  return *entry.plan;
}

namespace detail {

// Out of line, so that the caller's frame does not hold a plan it usually does not make.
template <typename Plan, typename Make>
[[gnu::noinline]] const Plan* MakePlanFor(const PropertyList& table, uint64_t variant, bool keep,
                                          Make& make) {
  std::optional<Plan> made = make();
  if (!made) {
    return nullptr;
  }
  if (keep) {
    return &RememberPlan(table, variant, std::move(*made));
  }
  thread_local std::optional<Plan> unkept;
  unkept = std::move(made);
  return &*unkept;
}

}  // namespace detail

// The plan of `table` for one event: the one kept while it still fits, else the one `make`
// makes (a std::optional<Plan>: nothing when none can be made), kept for the table's next
// events where `keep`; one not kept lasts until the thread's next such call for its type.
template <typename Plan, typename Make>
const Plan* PlanFor(const PropertyList& table, uint64_t variant, bool keep, Make&& make) {
  if (keep) {
    if (const Plan* kept = FindPlan<Plan>(table, variant)) {
      return kept;
    }
  }
  return detail::MakePlanFor<Plan>(table, variant, keep, make);
}

// The members of a JSON object in their written order: by name in ascending byte order, the
// members of one name in the order given, of which the last one there is written.
struct MemberNames {
  struct Name {
    uint32_t first;  // the name's members are order[first] .. order[last - 1]
    uint32_t last;
    uint32_t keyOffset;  // of "," + the escaped name + ":" in `keys`
    uint32_t keyLength;  // 0 when the name is not UTF-8
  };
  std::vector<uint32_t> order;  // places in the given list, sorted
  std::vector<Name> names;
  std::string keys;

  // The text before the member's value: without the "," for the first member written.
  std::string_view Key(const Name& name, bool first) const {
    return std::string_view(keys).substr(name.keyOffset + (first ? 1 : 0),
                                         name.keyLength - (first ? 1 : 0));
  }
};

// `names` (UTF-8) in their written order.
MemberNames SortMemberNames(std::span<const std::string_view> names);

}  // namespace telemetry
