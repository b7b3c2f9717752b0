// The CPU temperature of the device-performance record, in whole degrees Celsius from 0 to 150.
// TemperatureSensor reads it by the processor: on Apple silicon from the HID temperature
// sensors, on Intel from "powermetrics" and, when that gives nothing, from the system management
// controller (External/SMC.h).
//
// Contract:
//  1. The processor type is determined once, at the sensor's creation (or given by a test).
//  2. tryReadCPU gives {"cpu": degrees} or none. Apple silicon: the largest of the core
//     clusters' sensors ("pACC", "eACC" prefixes), else of the sensors whose names do not end
//     in "tcal", never below 0; none without sensors. Intel: "/usr/bin/powermetrics -s smc -n 1
//     -i 1" through the command runner, its first line "CPU die temperature: <n> C" of exactly
//     five words; else the keys TCXC, CUS1, TC0D, TC0C and TCAD in this order, the first that
//     reads. An unknown processor gives none with one error line.
//  3. The provider rounds the reading (halves away from zero) and clamps it to 0..150, with an
//     error line for a reading that is not a number, below 0 after rounding or above 150.
//  4. Called on the aggregator's queue only; the command runner is shared with the system
//     profiler there, and its runs never overlap.
//  5. A failure that lasts (no powermetrics, no sensor, an unknown processor) is one error line,
//     not one a reading: "Error running powermetrics" again only once powermetrics has run
//     between, "Could not fetch Thermal perf info." only once a reading has come between, the
//     unknown processor once per sensor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Common/commandRunner.h"
#include "Common/commonUtils.h"

namespace Pelmora {

using TemperatureReading = std::map<std::string, double>;

class ITemperatureSensor {
 public:
  virtual ~ITemperatureSensor() = default;
  virtual std::optional<TemperatureReading> tryReadCPU() = 0;
};

class TemperatureSensor : public ITemperatureSensor {
 public:
  static constexpr const char* powermetricsPath = "/usr/bin/powermetrics";

  explicit TemperatureSensor(std::shared_ptr<ICommandRunner> commandRunner);
  TemperatureSensor(std::shared_ptr<ICommandRunner> commandRunner, processorType::Value type);

  std::optional<TemperatureReading> tryReadCPU() override;

  // The reading of powermetrics' output, logged as the steps say; none when no line qualifies
  // or the text is not UTF-8.
  static std::optional<double> parsePowermetrics(std::string_view output);
  // The Apple-silicon reading from the sensors' values by name.
  static std::optional<double> armReading(const std::map<std::string, double>& sensors);

 private:
  std::optional<double> armRead();
  std::optional<double> powermetricsRead();
  std::optional<double> smcRead();

  std::shared_ptr<ICommandRunner> m_commandRunner;
  processorType::Value m_processorType;
  bool m_powermetricsFailing = false;
  bool m_toldUnknownProcessor = false;
};

struct ThermalPerfInfo {
  uint64_t cpuTemperature = 0;
};

class IThermalPerfInfoProvider {
 public:
  virtual ~IThermalPerfInfoProvider() = default;
  virtual std::optional<ThermalPerfInfo> tryGetPerfInfo() = 0;
};

class ThermalPerfInfoProvider : public IThermalPerfInfoProvider {
 public:
  explicit ThermalPerfInfoProvider(std::shared_ptr<ITemperatureSensor> sensor);
  std::optional<ThermalPerfInfo> tryGetPerfInfo() override;

  // Rule 3 for one reading, with its error lines.
  static uint64_t corrected(double reading);

 private:
  std::shared_ptr<ITemperatureSensor> m_sensor;
  bool m_failing = false;  // since the last reading
};

}  // namespace Pelmora
