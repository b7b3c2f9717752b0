// Registry searches over the IOKit stand-in, and the system profiler's report through a fake
// runner.
#include "Common/ioRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iokit/Control.h>

#include "Common/testCommandRunner.h"

#include <string>

namespace {

using Pelmora::CFRef;
using Pelmora::IORegistry;
namespace iokit = platform::iokit::control;

class IORegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iokit::Reset();
    iokit::SetSysRoot("");
  }
  void TearDown() override {
    EXPECT_EQ(iokit::OutstandingReferences(), 0u);
    iokit::Reset();
  }
  io_registry_entry_t Add(std::vector<std::string> classes,
                          std::initializer_list<std::pair<const char*, const char*>> properties,
                          io_registry_entry_t parent = IO_OBJECT_NULL) {
    CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : properties) {
      CFDictionarySetValue(dictionary.get(), Pelmora::makeCFString(key).get(),
                           Pelmora::makeCFString(value).get());
    }
    iokit::EntrySpec spec;
    spec.classes = std::move(classes);
    spec.properties = dictionary.get();
    spec.parent = parent;
    return iokit::AddEntry(spec);
  }
  static io_object_t Handle(CFDictionaryRef properties) {
    int64_t handle = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(Pelmora::dictionaryValue(properties, "Entry Object")),
                     kCFNumberSInt64Type, &handle);
    return static_cast<io_object_t>(handle);
  }
};

TEST_F(IORegistryTest, SearchGivesEachServiceWithItsOwnHandle) {
  const io_registry_entry_t controller = Add({"IOPCIDevice", "IOService"}, {{"name", "pci"}});
  Add({"IOAccelerator", "IOService"}, {{"model", "One"}, {"Entry Object", "fake"}}, controller);
  Add({"IOAccelerator", "IOService"}, {{"model", "Two"}});
  IORegistry registry;
  auto found = registry.search("IOAccelerator");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  std::vector<std::string> models;
  for (const auto& properties : *found) {
    models.push_back(
        Pelmora::stringFrom(Pelmora::dictionaryValue(properties.get(), "model")).value_or(""));
    const io_object_t handle = Handle(properties.get());
    EXPECT_TRUE(registry.isObject(handle, "IOService"));
    EXPECT_FALSE(registry.isObject(handle, "IOPCIDevice"));
  }
  EXPECT_THAT(models, ::testing::ElementsAre("One", "Two"));

  auto parent = registry.searchForParent(Handle((*found)[0].get()));
  ASSERT_TRUE(parent);
  EXPECT_EQ(Pelmora::stringFrom(Pelmora::dictionaryValue(parent->get(), "name")), "pci");
  EXPECT_FALSE(registry.searchForParent(Handle((*found)[1].get())));

  IOObjectRelease(Handle(parent->get()));
  for (const auto& properties : *found) {
    IOObjectRelease(Handle(properties.get()));
  }
  EXPECT_TRUE(registry.search("IOMedia")->empty());
  iokit::SetMatchingFails(true);
  EXPECT_FALSE(registry.search("IOAccelerator"));
}

using Pelmora::testing::FakeRunner;

TEST(SystemProfiler, DecodesTheDisplaysReport) {
  auto runner = std::make_shared<FakeRunner>();
  runner->output = R"({"SPDisplaysDataType":[
      {"_name":"GPU A","sppci_model":"Model A","spdisplays_vendor":"sppci_vendor_Apple",
       "sppci_bus":"spdisplays_builtin","extra":5},
      {"_name":"GPU B","spdisplays_device-id":"0x1234","_spdisplays_vram":"8 GB"}]})";
  Pelmora::SystemProfiler profiler(runner);
  const auto profiles = profiler.gpuProfiles();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ((*profiles)[0].model, "Model A");
  EXPECT_EQ((*profiles)[0].pciBus, "spdisplays_builtin");
  EXPECT_EQ((*profiles)[1].pciBus, std::nullopt);
  EXPECT_EQ((*profiles)[1].deviceId, "0x1234");
  EXPECT_EQ((*profiles)[1].vram1, "8 GB");
  EXPECT_THAT(runner->given,
              ::testing::ElementsAre("SPDisplaysDataType", "-json", "-detailLevel", "full"));
  EXPECT_THAT(runner->ran, ::testing::ElementsAre(::testing::EndsWith("/usr/sbin/system_profiler")));
}

TEST(SystemProfiler, FailuresPrintOneLineAndGiveNone) {
  struct Case {
    std::optional<std::string> output;
    std::optional<Pelmora::CommandError> failure;
    std::string line;
  };
  const Case cases[] = {
      {R"({"SPDisplaysDataType":[{"_name":5}]})", std::nullopt, "Error GpuInfo(): "},
      {R"({"Other":[]})", std::nullopt, "Error GpuInfo(): "},
      {"not json", std::nullopt, "Error GpuInfo(): "},
      {std::nullopt, Pelmora::CommandError{2, "No such file or directory"},
       "Error running SystemProfiler: Optional(\"No such file or directory\")\n"},
      {std::nullopt, std::nullopt, "Error running SystemProfiler: nil\n"},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    runner->output = c.output;
    runner->failure = c.failure;
    Pelmora::SystemProfiler profiler(runner);
    ::testing::internal::CaptureStdout();
    const auto profiles = profiler.gpuProfiles();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(profiles);
    EXPECT_THAT(printed, ::testing::StartsWith(c.line));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  }
}

}  // namespace
