// Declared options and the option storage that reads them.
//
// Every tunable is declared once, statically, as an options::DeclareOption
// with its key, default and optional bounds:
//
//   constexpr quelt::config::options::DeclareOption<int> kResyncPeriod{
//       "LoopbackForwarder/ResyncPeriodMin", 60, 1, 1440};
//
// and read through an OptionStorage over another storage (the underlying
// one, typically the settings file):
//
//   auto options = quelt::config::CreateOptionStorage(settings, "LoopbackForwarderOptions");
//   options->Define(kResyncPeriod);
//   int minutes = options->ReadValue(kResyncPeriod);
//
// Reading a declared option always gives a usable value of the declared type:
//  1. nothing stored, a read error, or a stored value that does not convert to
//     the declared type: the default, silently;
//  2. a number outside the declared bounds: the nearest bound, reported to the
//     validation event. Numbers are compared with the bounds before they are
//     narrowed to the declared type, so a 64-bit value never wraps into range;
//     a number that fits neither the bounds nor the declared type reads as the
//     default;
//  3. a value refused by the option's validator: the default, with the
//     validator's message.
// The storage does not log; corrections go to the validation event only.
//
// What was computed is cached until the underlying storage reports a change
// (or the option is written through this storage, or Invalidate is called);
// this storage then re-emits the event, after the caches are empty, so its
// listeners read the new content.
//
// Threads and locks:
//  1. Any thread may define, read, write and iterate. One reader/writer lock
//     guards the defined options and their cached values; a cached read takes
//     it shared for one hash lookup. Reading the underlying storage,
//     conversion and the validation event run without it.
//  2. A value computed from content older than the latest invalidation is
//     returned but never cached, so a change racing a read cannot leave an
//     outdated value behind.
//  3. The validation event and the re-emitted storage event run synchronously
//     on the thread that caused them, never under the lock.
//  4. An iterator holds the lock shared for its whole life: while it exists,
//     Define, Invalidate (and so the handling of an underlying event), the
//     cache drop of a write and the caching step of a read wait for it. A
//     thread that holds such an iterator must not do any of these.
//  5. Declared options are matched by their exact key text (letter case
//     matters). Keys that are not declared pass through to the underlying
//     storage, errors included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/storage.h"

namespace quelt::config {

namespace options {

// What a validator answers: whether the value is acceptable, and a message.
using ValidatorResult = std::pair<bool, std::optional<PlatformString>>;
using Validator = ValidatorResult (*)(const Value& value);

// One option: T is bool, int, unsigned (32-bit) or const char* (text).
template <typename T>
struct DeclareOption {
  const char* key;  // written with '/', e.g. "Metrics/MetricLogInterval"
  T defaultValue;
  std::optional<T> minimum{};
  std::optional<T> maximum{};
  Validator validator = nullptr;
};

}  // namespace options

// The type that reading an option of declared type T returns, and its value
// alternative.
template <typename T>
struct ToValueType;
template <>
struct ToValueType<bool> {
  using type = bool;
  static constexpr ValueType kValueType = ValueType::Bool;
};
template <>
struct ToValueType<int> {
  using type = std::int32_t;
  static constexpr ValueType kValueType = ValueType::Int32;
};
template <>
struct ToValueType<unsigned> {
  using type = std::uint32_t;
  static constexpr ValueType kValueType = ValueType::Uint32;
};
template <>
struct ToValueType<const char*> {
  using type = PlatformString;
  static constexpr ValueType kValueType = ValueType::String;
};
template <typename T>
using ToValueTypeT = typename ToValueType<T>::type;

namespace detail {

struct DefinedOption {
  Key key;
  Value defaultValue;
  Value minimum;                     // None when not declared
  Value maximum;                     // None when not declared
  std::vector<Value> allowedValues;  // empty: any value
  options::Validator validator = nullptr;
  std::optional<Value> cachedValue;
  // Counts the drops of the cached value; a computed value is cached only if
  // no drop happened while it was computed.
  std::uint64_t generation = 0;
};

struct OptionKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};

}  // namespace detail

class OptionStorage : public Storage {
 public:
  using ValidationHandler =
      std::function<void(const Key& key, const Value& value, const PlatformString& message)>;

  ~OptionStorage() override;

  // Defines the option; nothing is read now. Defining a key text twice throws
  // std::logic_error("OptionStorage::Define option already defined") and the
  // first definition stays.
  template <typename T>
  void Define(const options::DeclareOption<T>& option) {
    auto bound = [](const std::optional<T>& v) { return v ? MakeValue(*v) : Value(); };
    DefineOption(option.key, MakeValue(option.defaultValue), bound(option.minimum),
                 bound(option.maximum), option.validator);
  }

  // The option's value in the declared type (rules at the top). Reading a
  // declaration that was not defined throws
  // std::logic_error("OptionStorage::ReadValue undefined option").
  template <typename T>
  ToValueTypeT<T> ReadValue(const options::DeclareOption<T>& option) {
    using R = ToValueTypeT<T>;
    {
      std::shared_lock lock(m_lock);
      const auto found = m_options.find(std::string_view(option.key));
      if (found != m_options.end() && found->second.cachedValue) {
        if (const R* cached = found->second.cachedValue->template GetIf<R>()) {
          return *cached;
        }
      }
    }
    const Value value = ReadDefinedOption(option.key);
    if (const R* result = value.template GetIf<R>()) {
      return *result;
    }
    throw std::logic_error("OptionStorage::ReadValue option defined with another type");
  }

  // The storage interface. A declared key (exact text, '/' separator) reads as
  // above; any other key is read from the underlying storage unchanged.
  expected<Value, std::error_code> ReadValue(const Key& key) override;
  // Writes to the underlying storage; a declared option is written under its
  // own key and its cache dropped on success. No validation on writing.
  expected<void, std::error_code> WriteValue(const Key& key, const Value& value) override;
  // Only the empty key: every defined option once, as (key, value).
  // Any other key: Error::UnsupportedStorageOperation.
  expected<StorageIterator, std::error_code> Iterate(const Key& key) override;
  expected<SignalConnection, std::error_code> ConnectStorageEvent(
      StorageEventHandler handler) override;

  // Called with the option's key, the value used and the message, for every
  // corrected value, each time it is computed.
  expected<SignalConnection, std::error_code> ConnectValidationEvent(ValidationHandler handler);

  // Drops every cached value.
  expected<void, std::error_code> Invalidate();
  // Computes and caches every option that has no cached value.
  void ReadAllOptions();
  // The handler connected to the underlying storage: Invalidate, then emit
  // `event` unchanged on this storage.
  void UnderlyingStorageEvent(StorageEvent event);

 protected:
  // Reached through CreateOptionStorage only.
  OptionStorage(std::shared_ptr<Storage> underlying, PlatformString name, StorageFlags flags);

 private:
  class IteratorContext;

  template <typename T>
  static Value MakeValue(const T& v) {
    if constexpr (std::is_same_v<T, const char*>) {
      return Value(PlatformString(v ? v : ""));
    } else {
      return Value(ToValueTypeT<T>(v));
    }
  }
  using OptionMap = std::unordered_map<std::string, detail::DefinedOption, detail::OptionKeyHash,
                                       std::equal_to<>>;

  void DefineOption(const char* key, Value defaultValue, Value minimum, Value maximum,
                    options::Validator validator);
  // The slow path of a read: computes the option's value and caches it.
  Value ReadDefinedOption(std::string_view key);
  // Computes the value of a copy of the option from the underlying storage.
  Value ReadOptionValue(const detail::DefinedOption& option);
  expected<Value, std::error_code> ReadUnderlying(const Key& key);

  const std::shared_ptr<Storage> m_underlying;
  SignalConnection m_underlyingConnection;
  Signal<StorageEvent> m_storageSignal;
  Signal<const Key&, const Value&, const PlatformString&> m_validationSignal;
  std::shared_mutex m_lock;
  OptionMap m_options;
};

// A new option storage over `underlying`. An empty name becomes
// "OptionStorage"; the flags are kept but not consulted. If the underlying
// storage refuses its event connection, the option storage still works but
// its caches are dropped only by writes through it and by Invalidate. An empty
// underlying storage holds nothing: options read as their defaults.
std::shared_ptr<OptionStorage> CreateOptionStorage(std::shared_ptr<Storage> underlying,
                                                   PlatformString name = {},
                                                   StorageFlags flags = {});

}  // namespace quelt::config
