#include "config/optionStorage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <mutex>

namespace quelt::config {
namespace {

bool IsIntegerType(ValueType type) {
  return type == ValueType::Int32 || type == ValueType::Int64 || type == ValueType::Uint32 ||
         type == ValueType::Uint64;
}

// Booleans and numbers: the alternatives that bounds apply to.
bool IsNumberType(ValueType type) {
  return type >= ValueType::Bool && type <= ValueType::Double;
}

// Wide enough for every 64-bit integer, signed or unsigned.
using Wide = __int128;

// A number as a wide integer: booleans as 0 or 1, floating point truncated
// toward zero (and saturated far beyond every 64-bit range), not-a-number as
// nothing.
std::optional<Wide> ToWide(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<Wide> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Wide{v ? 1 : 0};
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<Wide>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          const double d = std::trunc(static_cast<double>(v));
          if (std::isnan(d)) {
            return std::nullopt;
          }
          constexpr double kLimit = 0x1p100;
          const Wide limit = Wide{1} << 100;
          if (d >= kLimit) {
            return limit;
          }
          if (d <= -kLimit) {
            return -limit;
          }
          return static_cast<Wide>(d);
        } else {
          return std::nullopt;
        }
      },
      value.GetPayload());
}

template <typename T>
bool FitsIn(Wide w) {
  return w >= static_cast<Wide>(std::numeric_limits<T>::min()) &&
         w <= static_cast<Wide>(std::numeric_limits<T>::max());
}

// `w` as a value of the integer alternative `type`, if it fits.
std::optional<Value> NarrowTo(Wide w, ValueType type, std::weak_ptr<Storage> source) {
  switch (type) {
    case ValueType::Int32:
      if (FitsIn<std::int32_t>(w)) {
        return Value(Value::Payload(static_cast<std::int32_t>(w)), std::move(source));
      }
      break;
    case ValueType::Int64:
      if (FitsIn<std::int64_t>(w)) {
        return Value(Value::Payload(static_cast<std::int64_t>(w)), std::move(source));
      }
      break;
    case ValueType::Uint32:
      if (FitsIn<std::uint32_t>(w)) {
        return Value(Value::Payload(static_cast<std::uint32_t>(w)), std::move(source));
      }
      break;
    case ValueType::Uint64:
      if (FitsIn<std::uint64_t>(w)) {
        return Value(Value::Payload(static_cast<std::uint64_t>(w)), std::move(source));
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Compares two values of the same number alternative in its own arithmetic
// (false < true; not-a-number is unordered).
std::partial_ordering CompareSame(const Value& a, const Value& b) {
  return std::visit(
      [&b](const auto& x) -> std::partial_ordering {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          if (const T* y = b.GetIf<T>()) {
            if constexpr (std::is_same_v<T, bool>) {
              return static_cast<int>(x) <=> static_cast<int>(*y);
            } else {
              return x <=> *y;
            }
          }
        }
        return std::partial_ordering::unordered;
      },
      a.GetPayload());
}

PlatformString BoundMessage(const detail::DefinedOption& option, const Value& value,
                            const char* which, const Value& bound) {
  return PlatformString(
      fmt::format("Option {} set by {} has invalid value {}, setting to {} value {}",
                  std::string_view(option.key.GetText()), std::string_view(value.GetSourceName()),
                  std::string_view(value.AsText()), which, std::string_view(bound.AsText())));
}

bool EqualsAllowed(const Value& value, const Value& allowed) {
  const PlatformString* text = value.GetIf<PlatformString>();
  const PlatformString* allowedText = allowed.GetIf<PlatformString>();
  if (text && allowedText) {
    return PlatformStringCaseInsensitiveEquals(*text, *allowedText);
  }
  return value == allowed;
}

}  // namespace

// Yields every defined option as (key, cached value or default). Holds the
// storage alive and its lock shared for its life.
class OptionStorage::IteratorContext final : public StorageIteratorContext {
 public:
  explicit IteratorContext(std::shared_ptr<OptionStorage> storage)
      : m_storage(std::move(storage)),
        m_lock(m_storage->m_lock),
        m_position(m_storage->m_options.cbegin()),
        m_end(m_storage->m_options.cend()) {}

  expected<std::pair<Key, Value>, std::error_code> ReadNextValue() override {
    if (m_position == m_end) {
      return unexpected<std::error_code>(std::make_error_code(std::errc::result_out_of_range));
    }
    const detail::DefinedOption& option = (m_position++)->second;
    return std::pair<Key, Value>(option.key,
                                 option.cachedValue ? *option.cachedValue : option.defaultValue);
  }

 private:
  std::shared_ptr<OptionStorage> m_storage;
  std::shared_lock<std::shared_mutex> m_lock;
  OptionMap::const_iterator m_position;
  OptionMap::const_iterator m_end;
};

OptionStorage::OptionStorage(std::shared_ptr<Storage> underlying, PlatformString name,
                             StorageFlags flags)
    : Storage(NameOr(std::move(name), "OptionStorage"), flags),
      m_underlying(std::move(underlying)) {
  if (m_underlying) {
    // The handler refers to this storage without owning it; the destructor
    // disconnects it before anything else is released.
    auto connected = m_underlying->ConnectStorageEvent(
        [this](StorageEvent event) { UnderlyingStorageEvent(event); });
    if (connected) {
      m_underlyingConnection = std::move(*connected);
    }
  }
}

OptionStorage::~OptionStorage() {
  m_underlyingConnection.Reset();
}

void OptionStorage::DefineOption(const char* key, Value defaultValue, Value minimum, Value maximum,
                                 options::Validator validator) {
  const std::string_view text = key ? key : "";
  std::unique_lock lock(m_lock);
  if (m_options.find(text) != m_options.end()) {
    throw std::logic_error("OptionStorage::Define option already defined");
  }
  detail::DefinedOption option;
  option.key = Key(text);
  option.defaultValue = std::move(defaultValue);
  option.minimum = std::move(minimum);
  option.maximum = std::move(maximum);
  option.validator = validator;
  m_options.emplace(std::string(text), std::move(option));
}

expected<Value, std::error_code> OptionStorage::ReadUnderlying(const Key& key) {
  if (!m_underlying) {
    return unexpected<std::error_code>(Error::NotFound);
  }
  return m_underlying->ReadValue(key);
}

Value OptionStorage::ReadOptionValue(const detail::DefinedOption& option) {
  auto read = ReadUnderlying(option.key);
  if (!read) {
    return option.defaultValue;
  }
  Value value = std::move(*read);
  const ValueType target = option.defaultValue.GetType();
  std::optional<PlatformString> message;

  if (value.GetType() != target && IsIntegerType(target) && IsNumberType(value.GetType())) {
    // A number of another alternative meets the bounds before it is narrowed:
    // 2^32 + 7 must not wrap to 7 and slip past a maximum of 10.
    const std::optional<Wide> wide = ToWide(value);
    if (!wide) {
      return option.defaultValue;
    }
    std::optional<Value> bounded;
    Wide current = *wide;
    if (!option.minimum.IsNone() && current < *ToWide(option.minimum)) {
      message = BoundMessage(option, value, "minimum", option.minimum);
      bounded = option.minimum;
      current = *ToWide(option.minimum);
    }
    if (!option.maximum.IsNone() && current > *ToWide(option.maximum)) {
      message = BoundMessage(option, value, "maximum", option.maximum);
      bounded = option.maximum;
    }
    if (!bounded) {
      bounded = NarrowTo(current, target, value.GetSource());
      if (!bounded) {
        // Beyond the declared type and no bound on that side: unusable.
        return option.defaultValue;
      }
    }
    value = std::move(*bounded);
  } else {
    if (value.GetType() != target) {
      auto converted = value.ToValue(target);
      if (!converted) {
        return option.defaultValue;
      }
      value = std::move(*converted);
    }
    if (target == ValueType::None) {
      return value;
    }
    if (IsNumberType(target)) {
      const Value shown = value;
      if (!option.minimum.IsNone() && CompareSame(value, option.minimum) < 0) {
        message = BoundMessage(option, shown, "minimum", option.minimum);
        value = option.minimum;
      }
      if (!option.maximum.IsNone() && CompareSame(value, option.maximum) > 0) {
        message = BoundMessage(option, shown, "maximum", option.maximum);
        value = option.maximum;
      }
    }
  }

  bool rejected = false;
  if (!option.allowedValues.empty()) {
    const bool allowed = std::any_of(option.allowedValues.begin(), option.allowedValues.end(),
                                     [&value](const Value& a) { return EqualsAllowed(value, a); });
    if (!allowed) {
      message = PlatformString(fmt::format(
          "Option {} set by {} has invalid value {}, expected one of {}",
          std::string_view(option.key.GetText()), std::string_view(value.GetSourceName()),
          std::string_view(value.AsText()), fmt::join(option.allowedValues, ", ")));
      rejected = true;
    }
  }
  if (!rejected && option.validator) {
    auto [accepted, verdict] = option.validator(value);
    rejected = !accepted;
    message = std::move(verdict);
  }

  Value result = rejected ? option.defaultValue : std::move(value);
  if (message) {
    m_validationSignal.Emit(option.key, result, *message);
  }
  return result;
}

Value OptionStorage::ReadDefinedOption(std::string_view key) {
  detail::DefinedOption snapshot;
  {
    std::shared_lock lock(m_lock);
    const auto found = m_options.find(key);
    if (found == m_options.end()) {
      throw std::logic_error("OptionStorage::ReadValue undefined option");
    }
    if (found->second.cachedValue) {
      return *found->second.cachedValue;
    }
    snapshot = found->second;
  }
  Value result = ReadOptionValue(snapshot);
  {
    std::unique_lock lock(m_lock);
    detail::DefinedOption& option = m_options.find(key)->second;
    // Options are never removed. A drop since the snapshot means the result
    // may come from older content: hand it out, but do not keep it.
    if (option.generation == snapshot.generation) {
      option.cachedValue = result;
    }
  }
  return result;
}

expected<Value, std::error_code> OptionStorage::ReadValue(const Key& key) {
  std::optional<Key> converted;
  if (key.GetSeparator() != Key::kDefaultSeparator) {
    converted = key.Converted(Key::kDefaultSeparator);
  }
  const std::string_view text = (converted ? *converted : key).GetText();
  {
    std::shared_lock lock(m_lock);
    const auto found = m_options.find(text);
    if (found == m_options.end()) {
      lock.unlock();
      return ReadUnderlying(key);
    }
    if (found->second.cachedValue) {
      return *found->second.cachedValue;
    }
  }
  return ReadDefinedOption(text);
}

expected<void, std::error_code> OptionStorage::WriteValue(const Key& key, const Value& value) {
  std::optional<Key> converted;
  if (key.GetSeparator() != Key::kDefaultSeparator) {
    converted = key.Converted(Key::kDefaultSeparator);
  }
  const std::string_view text = (converted ? *converted : key).GetText();
  std::optional<Key> optionKey;
  {
    std::shared_lock lock(m_lock);
    const auto found = m_options.find(text);
    if (found != m_options.end()) {
      optionKey = found->second.key;
    }
  }
  if (!m_underlying) {
    return unexpected<std::error_code>(Error::NotFound);
  }
  if (!optionKey) {
    return m_underlying->WriteValue(key, value);
  }
  auto result = m_underlying->WriteValue(*optionKey, value);
  if (result) {
    std::unique_lock lock(m_lock);
    detail::DefinedOption& option = m_options.find(text)->second;
    option.cachedValue.reset();
    ++option.generation;
  }
  return result;
}

expected<StorageIterator, std::error_code> OptionStorage::Iterate(const Key& key) {
  if (!key.IsEmpty()) {
    return unexpected<std::error_code>(Error::UnsupportedStorageOperation);
  }
  ReadAllOptions();
  auto self = std::static_pointer_cast<OptionStorage>(shared_from_this());
  return StorageIterator::Begin(std::make_unique<IteratorContext>(std::move(self)));
}

expected<SignalConnection, std::error_code> OptionStorage::ConnectStorageEvent(
    StorageEventHandler handler) {
  return m_storageSignal.Connect(std::move(handler));
}

expected<SignalConnection, std::error_code> OptionStorage::ConnectValidationEvent(
    ValidationHandler handler) {
  return m_validationSignal.Connect(std::move(handler));
}

expected<void, std::error_code> OptionStorage::Invalidate() {
  std::unique_lock lock(m_lock);
  for (auto& [text, option] : m_options) {
    option.cachedValue.reset();
    ++option.generation;
  }
  return {};
}

void OptionStorage::ReadAllOptions() {
  std::vector<std::string> uncached;
  {
    std::shared_lock lock(m_lock);
    for (const auto& [text, option] : m_options) {
      if (!option.cachedValue) {
        uncached.push_back(text);
      }
    }
  }
  for (const std::string& text : uncached) {
    ReadDefinedOption(text);
  }
}

void OptionStorage::UnderlyingStorageEvent(StorageEvent event) {
  Invalidate();
  m_storageSignal.Emit(event);
}

std::shared_ptr<OptionStorage> CreateOptionStorage(std::shared_ptr<Storage> underlying,
                                                   PlatformString name, StorageFlags flags) {
  struct Made final : OptionStorage {
    Made(std::shared_ptr<Storage> u, PlatformString n, StorageFlags f)
        : OptionStorage(std::move(u), std::move(n), f) {}
  };
  return std::make_shared<Made>(std::move(underlying), std::move(name), flags);
}

}  // namespace quelt::config
