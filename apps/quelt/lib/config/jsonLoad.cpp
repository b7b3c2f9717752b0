/*
 * Parses JSON text and flattens the tree into a map from keys to values. Objects are walked
 * recursively, each level adding its name to the key, while arrays and scalars become one value
 * each. Trouble inside the tree costs only the member concerned and adds a warning to the shared
 * result. A parse error or a root that is not an object fails the whole load.
 */
#include "config/jsonLoad.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/error.h"

namespace quelt::config {

namespace {

using Json = nlohmann::json;

// Converts a scalar or an array; `depth` is the nesting level of `node`, handed on so that nested
// arrays count towards the same limit as the objects around them.
expected<Value, std::error_code> ConvertJsonToValue(const Json& node, std::size_t depth) {
  switch (node.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(node.get<bool>());
    case Json::value_t::number_integer:
      return Value(node.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return Value(node.get<std::uint64_t>());
    case Json::value_t::number_float:
      return Value(node.get<double>());
    case Json::value_t::string: {
      auto text =
          PlatformString::FromUtf8(node.get_ref<const std::string&>(), ConvertStringMode::Exact);
      if (!text) {
        return unexpected(text.error());
      }
      return Value(std::move(*text));
    }
    case Json::value_t::binary: {
      const auto& bytes = node.get_binary();
      return Value(Binary(bytes.begin(), bytes.end()));
    }
    case Json::value_t::array: {
      if (depth >= kMaxLoadNesting) {
        return unexpected<std::error_code>(Error::InvalidValueConversion);
      }
      Array elements;
      elements.reserve(node.size());
      for (const Json& element : node) {
        auto value = ConvertJsonToValue(element, depth + 1);
        if (!value) {
          // One bad element gives up the whole array: in [1, [2, {}]] the object fails the inner
          // array, which fails the outer one, and the caller adds a single warning.
          return value;
        }
        elements.push_back(std::move(*value));
      }
      return Value(std::move(elements));
    }
    default:
      // Objects (a table inside an array) and discarded values.
      return unexpected<std::error_code>(Error::InvalidValueConversion);
  }
}

// Adds the member `node` under `key`, with everything below it. `depth` is
// 1 for a member of the root.
void DeserialiseJson(FileLoadResult& result, const Key& key, const Json& node, std::size_t depth) {
  if (node.is_object()) {
    // Bounds the recursion; the object is dropped with everything below it, at the cost of one
    // warning.
    if (depth > kMaxLoadNesting) {
      result.warnings.emplace_back(detail::ConversionWarning(key));
      return;
    }
    // An object gets an entry of its own, so iterating its parent finds it even when it is empty.
    // {"a": {"b": {}}} stores key "b" under "a/b".
    detail::StoreValue(result.values, key, Value(key.LeafKey()));
    for (const auto& [name, child] : node.items()) {
      auto converted = PlatformString::FromUtf8(name, ConvertStringMode::Exact);
      if (!converted) {
        result.warnings.emplace_back(detail::InvalidKeyWarning(name));
        continue;
      }
      // A '/' inside a name makes further segments: "b/c" under "a" is stored as "a/b/c", yet
      // counts as one level of depth.
      DeserialiseJson(result, key / *converted, child, depth + 1);
    }
    return;
  }
  if (node.is_discarded()) {
    return;
  }
  auto value = ConvertJsonToValue(node, depth);
  if (!value) {
    result.warnings.emplace_back(detail::ConversionWarning(key));
    return;
  }
  detail::StoreValue(result.values, key, std::move(*value));
}

FileLoadOutcome DeserialiseJson(const Json& root) {
  // An empty object passes and gives a result without values; null, an array or a scalar does not.
  if (!root.is_object()) {
    return unexpected(FileLoadError(FileLoadMessage("Document root is not a valid JSON Object")));
  }
  FileLoadResult result;
  for (const auto& [name, child] : root.items()) {
    auto converted = PlatformString::FromUtf8(name, ConvertStringMode::Exact);
    if (!converted) {
      result.warnings.emplace_back(detail::InvalidKeyWarning(name));
      continue;
    }
    DeserialiseJson(result, Key(std::move(*converted)), child, 1);
  }
  return result;
}

}  // namespace

FileLoadOutcome LoadJsonData(const std::string& text) {
  Json root;
  try {
    root = Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    // Parse errors, and numbers too large for a double (out_of_range).
    return unexpected(FileLoadError(FileLoadMessage(error.what())));
  }
  return DeserialiseJson(root);
}

FileLoadOutcome LoadJsonFile(const std::filesystem::path& path) {
  return detail::LoadWholeFile(path, &LoadJsonData);
}

}  // namespace quelt::config
