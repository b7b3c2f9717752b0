// Metric families and gauges, written as text in the OpenMetrics exposition style.
//
// A family owns the series of one metric, one series per label set, and renders them:
//
//   # TYPE disk_usage gauge          (with the header switch)
//   # UNIT disk_usage bytes
//   # HELP disk_usage Bytes in use
//   disk_usage{} 42 1700000000        (labels, value, and with the timestamp switch the time)
//   disk_usage{volume="data"} 7 1700000000
//   disk_usage_max{volume="data"} 9 1700000000   (only for a series that keeps its maximum)
//
// Rules:
//  1. The rendered name is the family's name turned into snake case (`CamelToSnake`); the time
//     is the wall clock in whole seconds since 1970, read once per rendering. A label set is
//     written in ascending order of label name, "{}" when it is empty; label values are written
//     as they are (nothing is escaped). Series are written in ascending order of their label
//     sets. No line feed ends the text.
//  2. A family's enable switch is passed on to its series; a disabled gauge ignores new values.
//     Rendering does not look at the switch: the metric manager leaves disabled families out.
//  3. Threads: every operation of a family takes the family's mutex; gauges are atomic. Any
//     thread. A family is shared by its creator and the metric manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/platformString.h"

namespace telemetry {

// The name in snake case: every character that is neither a letter nor a digit becomes one "_"
// (none at the start, never two in a row), and an upper-case letter is lowered and preceded by
// "_" when it starts a word: after a character that is not an upper-case letter, or as the last
// capital of an acronym followed by a lower-case letter or a digit. MetricLogInterval gives
// metric_log_interval, IOStatusCode gives io_status_code. Letter classes follow the C locale
// functions of the current locale.
quelt::PlatformString CamelToSnake(const quelt::PlatformString& name);

// One label set: label name to label value.
using MetricLabels = std::map<quelt::PlatformString, quelt::PlatformString>;

// The text of a label set: {a="1", b="2"}, or {} when empty.
quelt::PlatformString MetricLabelsToString(const MetricLabels& labels);

// The interface through which the metric manager reaches every family.
class MetricFamilyBase {
 public:
  virtual ~MetricFamilyBase() = default;
  virtual void Enable(bool enable) = 0;
  virtual bool IsEnabled() const = 0;
  virtual bool Empty() const = 0;
  virtual quelt::PlatformString ToString(bool timestamp, bool header) const = 0;
};

// A value that goes up and down; optionally it also keeps the largest value it was set to.
template <typename T>
class Gauge {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);

 public:
  using ValueType = T;

  explicit Gauge(T initial, bool keepMax = false)
      : m_value(initial), m_max(initial), m_keepMax(keepMax) {}
  virtual ~Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  // The largest value set so far (the initial one included), when the gauge keeps it.
  virtual std::optional<T> GetMax() const {
    if (!m_keepMax) {
      return std::nullopt;
    }
    return m_max.load(std::memory_order_relaxed);
  }
  virtual T GetValue() const { return m_value.load(std::memory_order_relaxed); }
  virtual void Enable(bool enable) { m_enabled.store(enable, std::memory_order_relaxed); }

  bool IsEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
  // Ignored while the gauge is disabled.
  void Set(T value) {
    if (!IsEnabled()) {
      return;
    }
    m_value.store(value, std::memory_order_relaxed);
    T max = m_max.load(std::memory_order_relaxed);
    while (value > max && !m_max.compare_exchange_weak(max, value, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<T> m_value;
  std::atomic<T> m_max;
  const bool m_keepMax;
  std::atomic<bool> m_enabled{true};
};

template <typename Series>
class MetricFamily : public MetricFamilyBase {
 public:
  using ValueType = typename Series::ValueType;

  // `owner` names the component that made the family; it is kept, not written.
  MetricFamily(quelt::PlatformString name, quelt::PlatformString owner, quelt::PlatformString unit,
               quelt::PlatformString help, ValueType initialValue)
      : m_name(std::move(name)),
        m_owner(std::move(owner)),
        m_help(std::move(help)),
        m_unit(std::move(unit)),
        m_initialValue(initialValue) {}

  void Enable(bool enable) override {
    std::lock_guard lock(m_mutex);
    m_enabled = enable;
    for (auto& [labels, series] : m_series) {
      series->Enable(enable);
    }
  }
  bool IsEnabled() const override {
    std::lock_guard lock(m_mutex);
    return m_enabled;
  }
  bool Empty() const override {
    std::lock_guard lock(m_mutex);
    return m_series.empty();
  }

  // The series of `labels`, made with the family's initial value (and its enable switch) when
  // the family has none yet; `keepMax` applies only to a new series.
  std::shared_ptr<Series> AddSeries(const MetricLabels& labels, bool keepMax = false) {
    std::lock_guard lock(m_mutex);
    auto& series = m_series[labels];
    if (!series) {
      series = std::make_shared<Series>(m_initialValue, keepMax);
      series->Enable(m_enabled);
    }
    return series;
  }

  quelt::PlatformString ToString(bool timestamp, bool header) const override {
    std::lock_guard lock(m_mutex);
    const quelt::PlatformString name = CamelToSnake(m_name);
    const long long now = static_cast<long long>(std::time(nullptr));
    quelt::PlatformString text;
    auto appendSample = [&](std::string_view suffix, const MetricLabels& labels, long long value) {
      if (!text.empty()) {
        text += '\n';
      }
      text += name;
      text += suffix;
      text += MetricLabelsToString(labels);
      text += ' ';
      text += std::to_string(value);
      if (timestamp) {
        text += ' ';
        text += std::to_string(now);
      }
    };
    if (header) {
      text += "# TYPE " + name + " " + m_type;
      text += "\n# UNIT " + name + " " + m_unit;
      text += "\n# HELP " + name + " " + m_help;
    }
    for (const auto& [labels, series] : m_series) {
      appendSample("", labels, static_cast<long long>(series->GetValue()));
      if (const auto max = series->GetMax()) {
        appendSample("_max", labels, static_cast<long long>(*max));
      }
    }
    return text;
  }

  const quelt::PlatformString& GetName() const { return m_name; }
  const quelt::PlatformString& GetOwner() const { return m_owner; }

  // The text of one label set.
  quelt::PlatformString LabelsToString(const MetricLabels& labels) const {
    return MetricLabelsToString(labels);
  }

 private:
  mutable std::mutex m_mutex;
  const quelt::PlatformString m_name;
  const quelt::PlatformString m_owner;
  const quelt::PlatformString m_help;
  const quelt::PlatformString m_type = "gauge";
  const quelt::PlatformString m_unit;
  std::map<MetricLabels, std::shared_ptr<Series>> m_series;  // guarded by m_mutex
  const ValueType m_initialValue;
  bool m_enabled = true;  // guarded by m_mutex
};

}  // namespace telemetry
