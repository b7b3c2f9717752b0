// The GPU provider over the IOKit stand-in's accelerators and PCI devices, with a fake displays
// report.
#include "DevicePerfEvents/gpuPerfInfoProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevicePerfEvents/perfTestSupport.h"

namespace {

using namespace Pelmora;
using Pelmora::testing::AddEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands for a displays report that did not run as long as profiles is empty, which is its state
// at the start. A test that assigns profiles makes the report succeed with them.
struct Profiler : ISystemProfilerSearching {
  std::optional<std::vector<GPUSystemProfile>> profiles;
  std::optional<std::vector<GPUSystemProfile>> gpuProfiles() override { return profiles; }
};

// The fixture holds the profiler that each provider from Get is given, so a test can change the
// report between two calls of Get and the next call sees the change.
class GPUProvider : public Pelmora::testing::RegistryFixture {
 protected:
  // Runs one whole search with a new provider. Standard output is captured because the pairing
  // step writes its match and mismatch lines there and not to the log; printed holds the text of
  // the latest call only.
  std::optional<std::vector<GPUPerfInfo>> Get() {
    GPUPerfInfoProvider provider(std::make_shared<IORegistry>(), profiler);
    ::testing::internal::CaptureStdout();
    auto gpus = provider.tryGetGPU();
    printed = ::testing::internal::GetCapturedStdout();
    return gpus;
  }
  static void Accelerator(const std::string& properties) {
    AddEntry({"IOAccelerator", "IOService"}, properties);
  }
  static void PCI(const std::string& properties) {
    AddEntry({"IOPCIDevice", "IOService"}, properties);
  }

  std::shared_ptr<Profiler> profiler = std::make_shared<Profiler>();
  std::string printed;
};

TEST_F(GPUProvider, RegistryRecordsReadTheirProperties) {
  struct Case {
    const char* properties;
    GPURegistryAttributes expected;
    std::optional<std::string> pciMatch;
  };
  // The first record has both memory sources, and "VRAM,totalMB" wins: 2048 times 1048576 bytes.
  // Its id bytes are read lowest first, also when only two are given, and its model loses the
  // trailing zero bytes but keeps the inner one, hence the explicit length 7. The second record
  // falls back to "Alloc system memory" and to "IOPCIPrimaryMatch". In the third, values of the
  // wrong type count as missing, and the numeric "IOPCIMatch" gives way to the primary one.
  const Case cases[] = {
      {R"j({"vendor-id":{"$data":"ab000000"},"device-id":{"$data":"cd00"},
           "model":{"$data":"52616465006f6e0000"},"VRAM,totalMB":2048,
           "PerformanceStatistics":{"Alloc system memory":5,"Device Utilization %":7},
           "IOPCIMatch":"0x00cd00ab"})j",
       {0xAB, 0xCD, "0x00cd00ab", std::string("Rade\0on", 7), 2048ull * 1048576, std::nullopt, 7},
       "CD00AB"},
      {R"j({"vendor-id":{"$data":""},"model":"GPU","IOPCIPrimaryMatch":"0x1234",
           "PerformanceStatistics":{"Alloc system memory":5},"integratedGPU":true})j",
       {0, std::nullopt, "0x1234", "GPU", 5, true, std::nullopt},
       "0"},
      {R"j({"vendor-id":"ab","model":5,"IOPCIMatch":7,"IOPCIPrimaryMatch":"p"})j",
       {std::nullopt, std::nullopt, "p", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.properties);
    Accelerator(c.properties);
    auto entries = IORegistry().search("IOAccelerator");
    ASSERT_TRUE(entries);
    // The front entry is the one just added, since the registry is reset at the end of each case.
    const GPURegistryInfo info = GPURegistryInfo::from(entries->front().get());
    EXPECT_EQ(info.vendorId, c.expected.vendorId);
    EXPECT_EQ(info.deviceId, c.expected.deviceId);
    EXPECT_EQ(info.acceleratorMatch, c.expected.acceleratorMatch);
    EXPECT_EQ(info.model, c.expected.model);
    EXPECT_EQ(info.totalMemory, c.expected.totalMemory);
    EXPECT_EQ(info.integratedGPU, c.expected.integratedGPU);
    EXPECT_EQ(info.gpuUtilization, c.expected.gpuUtilization);
    EXPECT_EQ(info.pciMatch(), c.pciMatch);
    // This test calls search itself, so it also has to release the entry handles, which tryGetGPU
    // otherwise does before it returns. The handle is stored as a number under "Entry Object".
    for (const auto& entry : *entries) {
      IOObjectRelease(static_cast<io_object_t>(*integerFrom(dictionaryValue(entry.get(), "Entry Object"))));
    }
    // Without the reset the next case would still find this record, and front could give the wrong
    // one.
    platform::iokit::control::Reset();
    platform::iokit::control::SetSysRoot("");
  }
}

TEST_F(GPUProvider, PairsEachDisplayWithTheAcceleratorsThatNameIt) {
  // Vendor 0xAB, device 0xCD: "CD00AB" within the accelerator's lower-case list.
  PCI(R"j({"vendor-id":{"$data":"ab000000"},"device-id":{"$data":"cd000000"},"IOName":"display",
          "model":{"$data":"5043492047505500"}})j");
  // The device's match text is 0xCD << 16 | 0xAB printed as "CD00AB". Upper-cased, this list
  // becomes "0X12340000 0X00CD00AB", which contains it in the second item, so a match need not be
  // at the start.
  Accelerator(R"j({"IOPCIMatch":"0x12340000 0x00cd00ab","PerformanceStatistics":
          {"Device Utilization %":42,"Alloc system memory":1024}})j");
  const auto gpus = Get();
  ASSERT_TRUE(gpus);
  // The pair takes its model and ids from the PCI device, and its memory and utilisation from the
  // accelerator, which carries no ids or model here.
  EXPECT_THAT(*gpus, ElementsAre(GPUPerfInfo{"PCI GPU", 0xAB, 0xCD, 1024, 0, 42}));
  EXPECT_THAT(printed, HasSubstr("Found a matching PCI Accelerator pair.\n"));
}

TEST_F(GPUProvider, WhatIsLeftUnpairedOrUnmeasured) {
  // A display without an accelerator does not appear; an accelerator without utilisation is
  // ignored though it would match; one without a PCI counterpart stands alone.
  PCI(R"j({"vendor-id":{"$data":"ab000000"},"device-id":{"$data":"cd000000"},"IOName":"Display"})j");
  // Has both ids, so only its name, without "display" in it, excludes it.
  PCI(R"j({"vendor-id":{"$data":"de100000"},"device-id":{"$data":"0100"},"IOName":"pci-bridge"})j");
  // Has a display's name but no device id, so it fails on the required attributes instead.
  PCI(R"j({"vendor-id":{"$data":"de100000"},"IOName":"display"})j");
  // Its match text would fit the first display. It is dropped for lack of "Device Utilization %"
  // before any pairing, which leaves that display without a partner.
  Accelerator(R"j({"IOPCIMatch":"0x00CD00AB","PerformanceStatistics":{"Alloc system memory":1}})j");
  Accelerator(R"j({"model":"Alone","PerformanceStatistics":{"Device Utilization %":5}})j");
  const auto gpus = Get();
  ASSERT_TRUE(gpus);
  // Ids, memory and built-in status that the registry does not give end up as 0 in the result.
  EXPECT_THAT(*gpus, ElementsAre(GPUPerfInfo{"Alone", 0, 0, 0, 0, 5}));
  const auto debug = Lines("debug");
  EXPECT_THAT(debug, ::testing::Contains(HasSubstr("Ignoring IOAccelerator with missing GPU "
                                                   "Utilization data: ")));
  EXPECT_THAT(debug, ::testing::Contains(HasSubstr("Ignoring IOPCIDevice which is not a display "
                                                   "device: ")));
  EXPECT_THAT(debug, ::testing::Contains(HasSubstr("Ignoring IOPCIDevice with missing required "
                                                   "PCI attributes: ")));
  // The line comes from trying the first display against "Alone", which has no match text. It also
  // shows that the name "Display" with a capital passed the display check.
  EXPECT_THAT(printed, HasSubstr("PCI device does not match accelerator.\n"));
}

// Both match texts contain "CD00AB", one through "IOPCIMatch" and one through "IOPCIPrimaryMatch".
// The later pair replaces the earlier, and since both accelerators leave the list, "First" does
// not come back as an unpaired GPU either.
TEST_F(GPUProvider, TwoAcceleratorsOfOneDeviceLeaveTheLaterOne) {
  PCI(R"j({"vendor-id":{"$data":"ab000000"},"device-id":{"$data":"cd000000"},"IOName":"display"})j");
  Accelerator(R"j({"model":"First","IOPCIMatch":"0x00cd00ab",
                  "PerformanceStatistics":{"Device Utilization %":1}})j");
  Accelerator(R"j({"model":"Second","IOPCIPrimaryMatch":"0x00CD00AB",
                  "PerformanceStatistics":{"Device Utilization %":2}})j");
  const auto gpus = Get();
  ASSERT_TRUE(gpus);
  EXPECT_THAT(*gpus, ElementsAre(GPUPerfInfo{"Second", 0xAB, 0xCD, 0, 0, 2}));
}

// No PCI devices are added, so all three accelerators stand alone and carry their own ids. Two
// share a model, so that only the device id can tell which of them is built in.
TEST_F(GPUProvider, BuiltInGPUsComeFirstAsTheDisplaysReportSays) {
  Accelerator(R"j({"model":"AMD Radeon","vendor-id":{"$data":"02100000"},
                  "device-id":{"$data":"e0670000"},"PerformanceStatistics":{"Device Utilization %":3}})j");
  Accelerator(R"j({"model":"Intel UHD","vendor-id":{"$data":"86800000"},
                  "device-id":{"$data":"9b3e0000"},"PerformanceStatistics":{"Device Utilization %":4}})j");
  Accelerator(R"j({"model":"Intel UHD","vendor-id":{"$data":"86800000"},
                  "device-id":{"$data":"01000000"},"PerformanceStatistics":{"Device Utilization %":5}})j");
  GPUSystemProfile builtIn;
  // Written in lower case while the registry says "Intel UHD": the models are compared without
  // regard to case.
  builtIn.model = "intel uhd";
  builtIn.deviceId = "0x3e9b";
  builtIn.pciBus = "spdisplays_builtin";
  GPUSystemProfile discrete;
  discrete.model = "AMD Radeon";
  discrete.pciBus = "spdisplays_pcie_device";
  profiler->profiles = {{builtIn, discrete}};

  auto gpus = Get();
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 3u);
  // The registry bytes 9b 3e, lowest first, give 0x3e9b, the number that the report writes as the
  // text "0x3e9b". This GPU was added second and comes first because it is built in.
  EXPECT_EQ((*gpus)[0].deviceId, 0x3e9bu);
  EXPECT_EQ((*gpus)[0].integratedGPU, 1u);
  // The device id that the report does not name keeps its (missing) status; then by text.
  EXPECT_EQ((*gpus)[1].model, "AMD Radeon");
  EXPECT_EQ((*gpus)[2].deviceId, 1u);
  EXPECT_EQ((*gpus)[2].integratedGPU, 0u);

  // Without the report every GPU keeps what the registry said: nothing built in.
  profiler->profiles.reset();
  gpus = Get();
  ASSERT_TRUE(gpus);
  // With no GPU built in, the order rests on the text alone, and "AMD Radeon" sorts before "Intel
  // UHD".
  EXPECT_EQ((*gpus)[0].model, "AMD Radeon");
  // The values are unsigned, so a sum of 0 means that each of the three is 0.
  EXPECT_EQ((*gpus)[0].integratedGPU + (*gpus)[1].integratedGPU + (*gpus)[2].integratedGPU, 0u);
}

// The record starts as built in, so the two outcomes can be told apart: a matching profile without
// a bus clears the status to none, while a profile of another model leaves it true. Neither side
// has a device id, so the model alone decides.
TEST(GPUBuiltInStatus, AProfileWithoutABusMakesItUnknown) {
  GPURegistryAttributes record;
  record.model = "GPU";
  record.integratedGPU = true;
  GPUSystemProfile profile;
  profile.model = "GPU";
  EXPECT_EQ(GPUPerfInfoProvider::applyProfiles(record, {profile}).integratedGPU, std::nullopt);
  profile.model = "Other";
  EXPECT_EQ(GPUPerfInfoProvider::applyProfiles(record, {profile}).integratedGPU, true);
}

TEST_F(GPUProvider, AFailedSearchGivesNothing) {
  platform::iokit::control::SetMatchingFails(true);
  EXPECT_FALSE(Get());
  // Exactly one line is expected: the call ends at the failed accelerator search, and no second
  // line about PCI devices follows.
  EXPECT_THAT(Lines("error"),
              ElementsAre("Error: Could not fetch GPU perf info. No GPU Accelerators found."));
  platform::iokit::control::SetMatchingFails(false);
  // A search that succeeds and finds nothing is not a failure, so the caller gets an empty list
  // and not none.
  EXPECT_THAT(*Get(), ElementsAre()) << "no accelerator: an empty list";
}

}  // namespace
