// The CPU temperature: the readings of each processor kind, powermetrics' output, the SMC
// fallback over the IOKit stand-in's controller, and the provider's corrections.
#include "DevicePerfEvents/thermalPerfInfoProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DevicePerfEvents/perfTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using namespace Pelmora;
using Pelmora::testing::FakeRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Thermal : public Pelmora::testing::RegistryFixture {};

TEST_F(Thermal, AppleSiliconTakesTheCoreClustersFirst) {
  struct Case {
    std::map<std::string, double> sensors;
    std::optional<double> reading;
  };
  const Case cases[] = {
      {{{"pACC 1", 48.2}, {"eACC 1", 41.0}, {"PMU tcal", 60.0}}, 48.2},
      {{{"PMU tdie1", 52.0}, {"PMU tcal", 60.0}, {"NAND", 33.0}}, 52.0},
      {{{"PMU TCAL", 60.0}}, 0.0},
      {{{"pACC 1", -3.0}, {"eACC 2", -1.0}}, 0.0},
      {{{"pacc 1", 70.0}, {"GPU", 40.0}}, 70.0},  // the prefixes' letter case counts
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemperatureSensor::armReading(c.sensors), c.reading);
  }

  // Through the HID event system.
  platform::iokit::control::SetHIDServices({{"pACC MTR Temp Sensor1", 48.2}, {"PMU tcal", 90.0}});
  TemperatureSensor sensor(std::make_shared<FakeRunner>(), processorType::arm64);
  EXPECT_EQ(sensor.tryReadCPU(), (TemperatureReading{{"cpu", 48.2}}));
  platform::iokit::control::SetHIDServices({});
  EXPECT_EQ(sensor.tryReadCPU(), std::nullopt);
  EXPECT_TRUE(Lines("error").empty());
}

TEST_F(Thermal, PowermetricsDieTemperatureLine) {
  struct Case {
    std::string output;
    std::optional<double> reading;
  };
  const Case cases[] = {
      {"*** Sampled system activity ***\n\nCPU die temperature: 61.20 C\nFan: 1200 rpm\n", 61.2},
      {"CPU die temperature: 52.41 C", 52.41},
      {"CPU die temperature: 52.41 F\nCPU die temperature: 40 C\n", 40.0},
      {"CPU die temperature:  52.41 C\n", std::nullopt},   // six words
      {"CPU die temperature: 52.41 C extra\n", std::nullopt},
      {"CPU die temperature: hot C\n", 0.0},
      {"GPU die temperature: 52.41 C\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemperatureSensor::parsePowermetrics(c.output), c.reading) << c.output;
  }
  EXPECT_THAT(Lines("info"), ::testing::Contains("CPU die temperature reading: 61.200000"));
  EXPECT_THAT(Lines("error"), ::testing::Contains("Could not read CPU die temperature."));
  EXPECT_EQ(TemperatureSensor::parsePowermetrics("CPU die temperature: 4\xC3 C"), std::nullopt);
  EXPECT_EQ(Lines("error").back(), "Error powermetrics output.");
}

TEST_F(Thermal, IntelReadsPowermetricsThenTheSMC) {
  auto runner = std::make_shared<FakeRunner>();
  runner->output = "CPU die temperature: 55.00 C\n";
  TemperatureSensor sensor(runner, processorType::x86_64);
  EXPECT_EQ(sensor.tryReadCPU(), (TemperatureReading{{"cpu", 55.0}}));
  EXPECT_THAT(runner->ran, ElementsAre(HasSubstr("/usr/bin/powermetrics")));
  EXPECT_THAT(runner->given, ElementsAre("-s", "smc", "-n", "1", "-i", "1"));

  // Without powermetrics: the first SMC key that reads, in the order TCXC, CUS1, TC0D.
  runner->output.reset();
  runner->failure = CommandError{2, "No such file or directory"};
  EXPECT_FALSE(sensor.tryReadCPU());
  EXPECT_EQ(Lines("error").back(), "Error running powermetrics: No such file or directory");
  ASSERT_TRUE(platform::iokit::control::SetSMC(std::map<std::string, platform::iokit::control::SMCKey>{
      {"TC0D", {"sp78", {0x2F, 0x80}}}, {"TCAD", {"sp78", {0x50, 0x00}}}, {"TCXC", {"sp78", {1}}}}));
  EXPECT_EQ(sensor.tryReadCPU(), (TemperatureReading{{"cpu", 47.5}}));

  TemperatureSensor unknown(runner, processorType::unknown);
  EXPECT_FALSE(unknown.tryReadCPU());
  EXPECT_EQ(Lines("error").back(),
            "Error: Unable to read temperature sensor data. Could not determine processor "
            "architecture.");
}

TEST_F(Thermal, AFailureThatLastsIsToldOnceNotAtEveryReading) {
  auto runner = std::make_shared<FakeRunner>();
  runner->failure = CommandError{2, "No such file or directory"};
  ThermalPerfInfoProvider provider(std::make_shared<TemperatureSensor>(runner, processorType::x86_64));
  const auto errors = [this] { return Lines("error").size(); };
  // No powermetrics and no controller: two lines, then none for the readings after.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(provider.tryGetPerfInfo());
  }
  EXPECT_THAT(Lines("error"), ElementsAre("Error running powermetrics: No such file or directory",
                                          "Error: Could not fetch Thermal perf info."));
  // A sensor comes: readings, and still no word of powermetrics.
  ASSERT_TRUE(platform::iokit::control::SetSMC(
      std::map<std::string, platform::iokit::control::SMCKey>{{"TC0D", {"sp78", {0x2F, 0x80}}}}));
  EXPECT_EQ(provider.tryGetPerfInfo()->cpuTemperature, 48u);
  EXPECT_EQ(provider.tryGetPerfInfo()->cpuTemperature, 48u);
  EXPECT_EQ(errors(), 2u);
  // It goes: told again, once.
  ASSERT_TRUE(platform::iokit::control::SetSMC(std::nullopt));
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_EQ(errors(), 3u);
  // powermetrics runs once, then fails again: told again.
  runner->failure.reset();
  runner->output = "CPU die temperature: 55.00 C\n";
  EXPECT_EQ(provider.tryGetPerfInfo()->cpuTemperature, 55u);
  runner->output.reset();
  runner->failure = CommandError{13, "Permission denied"};
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_THAT(Lines("error"), ::testing::Contains("Error running powermetrics: Permission denied"));
  EXPECT_EQ(errors(), 5u);

  TemperatureSensor unknown(runner, processorType::unknown);
  EXPECT_FALSE(unknown.tryReadCPU());
  EXPECT_FALSE(unknown.tryReadCPU());
  EXPECT_EQ(errors(), 6u);
}

TEST_F(Thermal, PowermetricsRunsAtItsFixedPath) {
  telemetry::testing::TestRoot root;
  telemetry::testing::WriteScript(root.Under("/usr/bin/powermetrics"),
                                  "echo \"args: $*\" >&2\necho 'CPU die temperature: 63.5 C'\n");
  TemperatureSensor sensor(std::make_shared<CommandRunner>(), processorType::x86_64);
  EXPECT_EQ(sensor.tryReadCPU(), (TemperatureReading{{"cpu", 63.5}}));
}

struct FixedSensor : ITemperatureSensor {
  std::optional<TemperatureReading> reading;
  std::optional<TemperatureReading> tryReadCPU() override { return reading; }
};

TEST_F(Thermal, ReadingsAreRoundedAndClampedToZeroTo150) {
  struct Case {
    double reading;
    uint64_t degrees;
    const char* line;  // null: none
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {47.5, 48, nullptr},
      {150.4, 150, nullptr},
      {150.5, 150, "CPU temperature reading(150.500000) exceeds 150\u00B0C. Correcting to 150\u00B0C."},
      {-0.4, 0, nullptr},
      {-0.5, 0, "CPU temperature reading(-0.500000) below 0\u00B0C. Correcting to 0\u00B0C."},
      {infinity, 150, "CPU temperature reading(inf) exceeds 150\u00B0C. Correcting to 150\u00B0C."},
      {nan, 0, "CPU temperature reading(nan) is Invalid. Correcting to 0\u00B0C."},
  };
  auto sensor = std::make_shared<FixedSensor>();
  ThermalPerfInfoProvider provider(sensor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    Pelmora::testing::UnifiedLogCapture log;
    sensor->reading = TemperatureReading{{"cpu", c.reading}};
    const auto info = provider.tryGetPerfInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cpuTemperature, c.degrees);
    if (c.line != nullptr) {
      EXPECT_THAT(log.lines(), ElementsAre(std::string("error: ") + c.line));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
  Pelmora::testing::UnifiedLogCapture log;
  sensor->reading = TemperatureReading{{"gpu", 40.0}};
  EXPECT_FALSE(provider.tryGetPerfInfo());
  sensor->reading.reset();
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_THAT(log.lines(), ElementsAre("error: Error: Could not fetch Thermal perf info."));
}

}  // namespace
