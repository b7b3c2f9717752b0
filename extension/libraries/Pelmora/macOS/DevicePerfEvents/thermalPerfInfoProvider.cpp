#include "DevicePerfEvents/thermalPerfInfoProvider.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/cfUtils.h"
#include "Common/textHelpers.h"
#include "External/SMC.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

// The text split at every single blank, empty words included.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    const size_t blank = line.find(' ', start);
    words.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) {
      return words;
    }
    start = blank + 1;
  }
}

// A decimal number of the whole word; 0.0 when it is not one.
double Number(std::string_view word) {
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size() ? value : 0.0;
}

std::map<std::string, double> HIDSensors() {
  CFRef<CFDictionaryRef> sensors(ReadM1Sensors());
  std::map<std::string, double> values;
  if (!sensors) {
    return values;
  }
  const CFIndex count = CFDictionaryGetCount(sensors.get());
  std::vector<const void*> names(static_cast<size_t>(count));
  std::vector<const void*> degrees(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(sensors.get(), names.data(), degrees.data());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::optional<std::string> name = stringFrom(names[i]);
    const std::optional<double> value = doubleFrom(degrees[i]);
    if (name && value) {
      values[*name] = *value;
    }
  }
  return values;
}

}  // namespace

TemperatureSensor::TemperatureSensor(std::shared_ptr<ICommandRunner> commandRunner)
    : TemperatureSensor(std::move(commandRunner), processorType().value()) {}

TemperatureSensor::TemperatureSensor(std::shared_ptr<ICommandRunner> commandRunner,
                                     processorType::Value type)
    : m_commandRunner(std::move(commandRunner)), m_processorType(type) {}

std::optional<TemperatureReading> TemperatureSensor::tryReadCPU() {
  std::optional<double> reading;
  switch (m_processorType) {
    case processorType::arm64:
      reading = armRead();
      break;
    case processorType::x86_64:
      reading = powermetricsRead();
      if (!reading) {
        reading = smcRead();
      }
      break;
    case processorType::unknown:
      if (!m_toldUnknownProcessor) {
        m_toldUnknownProcessor = true;
        Logger::logError("Error: Unable to read temperature sensor data. %s",
                         "Could not determine processor architecture.");
      }
      return std::nullopt;
  }
  if (!reading) {
    return std::nullopt;
  }
  return TemperatureReading{{"cpu", *reading}};
}

std::optional<double> TemperatureSensor::armReading(const std::map<std::string, double>& sensors) {
  if (sensors.empty()) {
    return std::nullopt;
  }
  double clusters = 0.0;
  bool anyCluster = false;
  for (const auto& [name, degrees] : sensors) {
    if (StartsWith(name, "pACC") || StartsWith(name, "eACC")) {
      anyCluster = true;
      clusters = std::max(clusters, degrees);
    }
  }
  if (anyCluster) {
    return clusters;
  }
  double others = 0.0;
  for (const auto& [name, degrees] : sensors) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!EndsWith(lower, "tcal")) {
      others = std::max(others, degrees);
    }
  }
  return others;
}

std::optional<double> TemperatureSensor::armRead() { return armReading(HIDSensors()); }

std::optional<double> TemperatureSensor::parsePowermetrics(std::string_view output) {
  if (!isValidUtf8(output)) {
    Logger::logError("Error powermetrics output.");
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= output.size()) {
    const size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (StartsWith(line, "CPU die temperature:") && EndsWith(line, "C")) {
      const std::vector<std::string_view> words = Words(line);
      if (words.size() == 5) {
        const double reading = Number(words[3]);
        Logger::logInfo("CPU die temperature reading: %f", reading);
        return reading;
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  Logger::logError("Could not read CPU die temperature.");
  return std::nullopt;
}

std::optional<double> TemperatureSensor::powermetricsRead() {
  const bool ran = m_commandRunner->run(quelt::FixedPath(powermetricsPath),
                                        std::vector<std::string>{"-s", "smc", "-n", "1", "-i", "1"});
  if (!ran || !m_commandRunner->stdOut()) {
    // A machine without the program (or the right to run it) stays so: told once, and again
    // only after it has run.
    if (!m_powermetricsFailing) {
      m_powermetricsFailing = true;
      const std::optional<CommandError>& error = m_commandRunner->error();
      Logger::shared().log(LogLevel::error,
                           "Error running powermetrics: " + (error ? error->description : ""));
    }
    return std::nullopt;
  }
  m_powermetricsFailing = false;
  return parsePowermetrics(*m_commandRunner->stdOut());
}

std::optional<double> TemperatureSensor::smcRead() {
  for (const uint32_t key : {SMCKeyTCXC, SMCKeyCUS1, SMCKeyTC0D, SMCKeyTC0C, SMCKeyTCAD}) {
    double degrees = 0;
    if (SMCGetCPUTemperature(key, &degrees)) {
      return degrees;
    }
  }
  return std::nullopt;
}

ThermalPerfInfoProvider::ThermalPerfInfoProvider(std::shared_ptr<ITemperatureSensor> sensor)
    : m_sensor(std::move(sensor)) {}

uint64_t ThermalPerfInfoProvider::corrected(double reading) {
  if (std::isnan(reading)) {
    Logger::logError("CPU temperature reading(%f) is Invalid. Correcting to 0\u00B0C.", reading);
    return 0;
  }
  const double rounded = std::round(reading);
  if (rounded < 0) {
    Logger::logError("CPU temperature reading(%f) below 0\u00B0C. Correcting to 0\u00B0C.",
                     reading);
    return 0;
  }
  if (rounded > 150) {
    Logger::logError("CPU temperature reading(%f) exceeds 150\u00B0C. Correcting to 150\u00B0C.",
                     reading);
    return 150;
  }
  return static_cast<uint64_t>(rounded);
}

std::optional<ThermalPerfInfo> ThermalPerfInfoProvider::tryGetPerfInfo() {
  const std::optional<TemperatureReading> reading = m_sensor->tryReadCPU();
  const auto cpu = reading ? reading->find("cpu") : TemperatureReading::const_iterator();
  if (!reading || cpu == reading->end()) {
    // A machine without a sensor stays so: told once, and again only after a reading.
    if (!m_failing) {
      m_failing = true;
      Logger::logError("Error: Could not fetch Thermal perf info.");
    }
    return std::nullopt;
  }
  m_failing = false;
  return ThermalPerfInfo{corrected(cpu->second)};
}

}  // namespace Pelmora
