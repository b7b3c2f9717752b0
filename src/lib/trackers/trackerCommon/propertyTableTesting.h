// For the trackers' tests: a property table compared row by row with the rows it must have, and
// a data object's values read through a table by property name. Header only, tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "tracker/eventData.h"
#include "tracker/eventProperty.h"

namespace telemetry::testing {

// One row as a table must hold it, made by `Expect<T>` from the member's type `T` (an optional
// for an optional row): the fields the row helpers derive from the type, and the analytics type
// code and flag (absent in a client API row).
struct ExpectedRow {
  std::string name;
  const std::type_info* valueType;
  const std::type_info* innerType;
  const std::type_info* elementType;
  bool optional;
  bool boolean;
  bool arithmetic;
  bool duration;
  std::optional<uint32_t> code;
  std::optional<bool> flag;
};

template <typename T>
ExpectedRow Expect(std::string name, std::optional<uint32_t> code = std::nullopt,
                   std::optional<bool> flag = std::nullopt) {
  constexpr bool kOptional = IsOptional<T>::value;
  using Value = typename detail::Unwrap<T>::type;
  constexpr bool kText = std::is_same_v<Value, quelt::PlatformString>;
  const std::type_info* character = &typeid(char);
  const std::type_info* none = &typeid(void);
  return ExpectedRow{std::move(name),
                     &typeid(T),
                     kOptional ? &typeid(Value) : (kText ? character : none),
                     kOptional && kText ? character : none,
                     kOptional,
                     std::is_same_v<Value, bool>,
                     std::is_arithmetic_v<Value>,
                     IsDuration<Value>::value,
                     code,
                     flag};
}

// Every row of `list` against `rows`, in order.
inline void ExpectTable(const PropertyList& list, const std::vector<ExpectedRow>& rows) {
  ASSERT_EQ(list.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const EventProperty& p = list[i];
    const ExpectedRow& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + row.name);
    EXPECT_EQ(p.m_name, row.name);
    EXPECT_EQ(*p.m_valueType, *row.valueType);
    EXPECT_EQ(*p.m_innerType, *row.innerType);
    EXPECT_EQ(*p.m_elementType, *row.elementType);
    EXPECT_EQ(p.m_isOptional, row.optional);
    EXPECT_FALSE(p.m_isContainer);
    EXPECT_FALSE(p.m_isSequence);
    EXPECT_EQ(p.m_isBoolean, row.boolean);
    EXPECT_EQ(p.m_isArithmetic, row.arithmetic);
    EXPECT_EQ(p.m_isDuration, row.duration);
    EXPECT_EQ(p.m_quorvFieldType, row.code);
    EXPECT_EQ(p.m_quorvIdentity, row.flag);
  }
}

inline const EventProperty& Row(const PropertyList& list, const std::string& name) {
  for (const EventProperty& property : list) {
    if (property.m_name == name) {
      return property;
    }
  }
  throw std::runtime_error("no property " + name);
}

// What a row's accessors give for one data object.
struct RowValue {
  bool has;
  std::string text;
  std::vector<quelt::PlatformString> texts;
  uint64_t hash;
};

inline RowValue ValueOf(const EventData& data, const PropertyList& list, const std::string& name) {
  const EventProperty& p = Row(list, name);
  EXPECT_TRUE(p.m_isSupported(data)) << name;
  return RowValue{p.m_hasValue(data), p.m_toString(data), p.m_toStringArray(data), p.m_hash(data)};
}

// The names of the rows that have a value for `data`.
inline std::vector<std::string> PresentRows(const EventData& data, const PropertyList& list) {
  std::vector<std::string> names;
  for (const EventProperty& p : list) {
    if (p.m_hasValue(data)) {
      names.push_back(p.m_name);
    }
  }
  return names;
}

}  // namespace telemetry::testing
