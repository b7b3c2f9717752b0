/*
 * Turns TOML text into configuration values and warnings. A file load uses the same text loader as
 * in-memory text: the parser builds a table, which is then walked depth first, each key made from
 * its parent's key and the member's name. A syntax error fails the whole load, while a name or
 * value that cannot be converted adds a warning and is left out, and its siblings still load.
 * Tables and arrays share one nesting count, which bounds the recursion.
 */
#include "config/tomlLoad.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstddef>
#include <sstream>
#include <utility>

#include "config/error.h"

namespace quelt::config {

namespace {

// The text the TOML library prints for a time or a date-time.
template <typename T>
std::string PrintedByToml(const T& value) {
  std::ostringstream out;
  out << value;
  return std::move(out).str();
}

expected<Value, std::error_code> TextValue(std::string_view utf8) {
  auto text = PlatformString::FromUtf8(utf8, ConvertStringMode::Exact);
  if (!text) {
    return unexpected(text.error());
  }
  return Value(std::move(*text));
}

expected<Value, std::error_code> ConvertTomlToValue(const toml::node& node, std::size_t depth) {
  switch (node.type()) {
    case toml::node_type::string:
      return TextValue(node.as_string()->get());
    case toml::node_type::integer:
      return Value(static_cast<std::int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    case toml::node_type::date: {
      const toml::date& date = node.as_date()->get();
      return TextValue(fmt::format("{:04}-{:02}-{:02}", unsigned{date.year}, unsigned{date.month},
                                   unsigned{date.day}));
    }
    case toml::node_type::time:
      return TextValue(PrintedByToml(node.as_time()->get()));
    case toml::node_type::date_time:
      return TextValue(PrintedByToml(node.as_date_time()->get()));
    case toml::node_type::array: {
      // An array needs one more level for its elements, so it is refused at the limit itself,
      // where a table is still accepted. With a limit of 3, an array at depth 2 converts elements
      // at depth 3, but an array among those elements fails.
      if (depth >= kMaxLoadNesting) {
        return unexpected<std::error_code>(Error::InvalidValueConversion);
      }
      const toml::array& array = *node.as_array();
      Array elements;
      elements.reserve(array.size());
      for (const toml::node& element : array) {
        auto value = ConvertTomlToValue(element, depth + 1);
        if (!value) {
          // One bad element gives up the whole array, so the caller adds a single warning for its
          // key and never stores a partial list.
          return value;
        }
        elements.push_back(std::move(*value));
      }
      return Value(std::move(elements));
    }
    default:
      // A table inside an array.
      return unexpected<std::error_code>(Error::InvalidValueConversion);
  }
}

// Adds `node` under `key` with everything below it; the root has the empty
// key and depth 0.
void DeserialiseToml(FileLoadResult& result, const Key& key, const toml::node& node,
                     std::size_t depth) {
  if (const toml::table* table = node.as_table()) {
    if (depth > kMaxLoadNesting) {
      result.warnings.emplace_back(detail::ConversionWarning(key));
      return;
    }
    if (!key.IsEmpty()) {
      // The table gets an entry of its own before its members, holding the last part of its key.
      // Without it an empty table would leave no trace in the result.
      detail::StoreValue(result.values, key, Value(key.LeafKey()));
    }
    for (const auto& [name, child] : *table) {
      auto converted = PlatformString::FromUtf8(name.str(), ConvertStringMode::Exact);
      if (!converted) {
        result.warnings.emplace_back(detail::InvalidKeyWarning(name.str()));
        continue;
      }
      DeserialiseToml(result, key / *converted, child, depth + 1);
    }
    return;
  }
  auto value = ConvertTomlToValue(node, depth);
  if (!value) {
    result.warnings.emplace_back(detail::ConversionWarning(key));
    return;
  }
  detail::StoreValue(result.values, key, std::move(*value));
}

FileLoadOutcome DeserialiseToml(const toml::table& root) {
  FileLoadResult result;
  DeserialiseToml(result, Key(), root, 0);
  return result;
}

}  // namespace

FileLoadOutcome LoadTomlData(const std::string& text) {
  toml::table root;
  try {
    // Only parsing sits in the try block; values that fail to convert are reported as warnings,
    // not exceptions.
    root = toml::parse(std::string_view(text));
  } catch (const toml::parse_error& error) {
    return unexpected(FileLoadError(FileLoadMessage(PlatformString(error.description()))));
  }
  return DeserialiseToml(root);
}

FileLoadOutcome LoadTomlFile(const std::filesystem::path& path) {
  return detail::LoadWholeFile(path, &LoadTomlData);
}

}  // namespace quelt::config
