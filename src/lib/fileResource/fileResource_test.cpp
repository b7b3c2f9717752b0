/*
 * Exercises the cache through its macOS subclass and through a gated subclass that can hold the
 * making of an object open. The fixture supplies a temporary folder tree, settings in memory and a
 * sink that captures log lines, so tests can write bundles, change options and watch the
 * background thread. Clean-up passes are called directly where their effect matters, which spares
 * the tests from waiting for the thread. A test sets its options before it makes a cache.
 */
#include "fileResource/fileResourceMacos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "config/testStorage.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;

// The cache with one clean-up pass at the test's call.
class TestFileResource : public FileResourceMacos {
 public:
  using FileResourceMacos::FileResourceMacos;
  using FileResourceMacos::RemoveExpiredItems;
};

// An empty argument leaves its key out altogether, which is how a test gets a plist with a missing
// attribute. The texts go in unescaped, so they must not contain XML markup characters such as &
// or <.
std::string InfoPlist(const std::string& copyright, const std::string& version) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  if (!copyright.empty()) {
    plist += "<key>NSHumanReadableCopyright</key><string>" + copyright + "</string>\n";
  }
  if (!version.empty()) {
    plist += "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n";
  }
  return plist + "</dict>\n</plist>\n";
}

class FileResourceTest : public ::testing::Test {
 protected:
  // The logger group takes the sink in its initializer, so m_sink has to stay declared before
  // m_group: members are initialized in declaration order.
  FileResourceTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_settings(std::make_shared<TestStorage>("config.ini")) {}

  // Every call gives a separate cache with its own clean-up thread; all of them share the
  // fixture's settings and log sink.
  std::unique_ptr<TestFileResource> Make() {
    return std::make_unique<TestFileResource>(m_settings, m_group);
  }
  // Writes a bundle's Info.plist with the modification time `second` (since 1970).
  std::string WriteBundle(const std::string& bundle, const std::string& copyright,
                          const std::string& version, time_t second) {
    const std::string plist = m_root.Path() + bundle + "/Contents/Info.plist";
    testing::WriteFile(plist, InfoPlist(copyright, version));
    // The first entry is the access time, the second the modification time, which becomes part of
    // the cache key. Setting it explicitly keeps two writes in quick succession from ending up
    // with the same date and therefore the same key.
    const timeval times[2] = {{second, 0}, {second, 0}};
    EXPECT_EQ(utimes(plist.c_str(), times), 0);
    return m_root.Path() + bundle;
  }

  testing::TestRoot m_root;
  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TestStorage> m_settings;
};

TEST_F(FileResourceTest, ExecutablesOfABundleShareOneObjectUntilItsInfoPlistChanges) {
  const std::string bundle = WriteBundle("/Applications/Mail.app", "(c) Mail Makers", "16.0",
                                         1700000000);
  auto cache = Make();
  auto main = cache->CreateFileReousrceObjectIfNeeded(bundle + "/Contents/MacOS/Mail", nullptr);
  auto tool = cache->CreateFileReousrceObjectIfNeeded(bundle + "/Contents/MacOS/helper", nullptr);
  ASSERT_TRUE(main);
  EXPECT_EQ(main, tool);
  // No executable is ever written to disk here. Only the bundle part of the path and the plist's
  // date decide the key, so even the invented name x finds the object.
  EXPECT_EQ(cache->GetFileResourceObjectAndUpdateTime(bundle + "/Contents/MacOS/x", nullptr),
            main);
  const FileResourceData data = main->GetFileResoureDataForEvent();
  EXPECT_EQ(data.applicationName, "Mail.app");
  EXPECT_EQ(data.legalNotice, "(c) Mail Makers");
  EXPECT_EQ(data.version, "16.0");
  EXPECT_EQ(data.reserved1, "");
  EXPECT_EQ(data.reserved2, "");
  // The shared object reports the path of the call that made it, not that of the later helper.
  EXPECT_EQ(main->GetPath(), bundle + "/Contents/MacOS/Mail");

  // An update rewrites Info.plist: the next exec gets a new object; the old one stays intact.
  WriteBundle("/Applications/Mail.app", "(c) Mail Makers", "17.0", 1700000100);
  auto updated = cache->CreateFileReousrceObjectIfNeeded(bundle + "/Contents/MacOS/Mail", nullptr);
  ASSERT_TRUE(updated);
  EXPECT_NE(updated, main);
  EXPECT_EQ(updated->GetFileResoureDataForEvent().version, "17.0");
  // The old object copied its version when it was made, so rewriting the plist on disk does not
  // reach it.
  EXPECT_EQ(main->GetFileResoureDataForEvent().version, "16.0");
}

TEST_F(FileResourceTest, ObjectsOfOtherPathsNameTheirFile) {
  const std::string bare = WriteBundle("/Applications/Bare.app", "", "", 1700000000);
  // An Info.plist that is a FIFO nobody writes: refused at once, never waited on.
  const std::string fifo = m_root.Path() + "/tmp/Fifo.app";
  testing::MakeFolders(fifo + "/Contents");
  ASSERT_EQ(mkfifo((fifo + "/Contents/Info.plist").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string name;
    std::string legalNotice;
    std::string version;
  };
  // Each row is a path with the name, legal notice and version expected for it. The paths lead to
  // different keys, so one cache can serve all rows without one row receiving another's object.
  const Case cases[] = {
      {"/usr/local/bin/tool", "tool", "Not Available", ""},
      {bare + "/Contents/MacOS/Bare", "Bare.app", "Not Available", ""},
      {fifo + "/Contents/MacOS/Fifo", "Fifo.app", "Not Available", ""},
      // A bundle without Info.plist: keyed by its path, empty metadata.
      {m_root.Path() + "/Applications/Gone.app/Contents/MacOS/Gone", "Gone.app", "Not Available",
       ""},
      {"tool", "", "Not Available", ""},
  };
  auto cache = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto object = cache->CreateFileReousrceObjectIfNeeded(c.path, nullptr);
    ASSERT_TRUE(object);
    const FileResourceData data = object->GetFileResoureDataForEvent();
    EXPECT_EQ(data.applicationName, c.name);
    EXPECT_EQ(object->GetApplicationName(), c.name);
    EXPECT_EQ(data.legalNotice, c.legalNotice);
    EXPECT_EQ(data.version, c.version);
  }
  EXPECT_FALSE(cache->CreateFileReousrceObjectIfNeeded("", nullptr));
  EXPECT_FALSE(cache->GetFileResourceObjectAndUpdateTime("", nullptr));
  EXPECT_FALSE(cache->GetFileResourceObjectAndUpdateTime("/never/made", nullptr));
}

TEST_F(FileResourceTest, TheCleanUpKeepsHeldObjectsAndRecentOnes) {
  // With an age of 0 every object counts as expired, so only being held from outside can keep one
  // in the cache.
  m_settings->Set(Key("FileResource/CacheMaxAgeMs"), Value(int32_t{0}));
  auto cache = Make();
  auto held = cache->CreateFileReousrceObjectIfNeeded("/bin/held", nullptr);
  // The returned pointer is discarded at once, leaving the cache as the only holder. The thread's
  // own first pass may remove the object before the explicit one does; the expectations below hold
  // either way.
  cache->CreateFileReousrceObjectIfNeeded("/bin/dropped", nullptr);
  cache->RemoveExpiredItems();
  EXPECT_EQ(cache->GetFileResourceObjectAndUpdateTime("/bin/held", nullptr), held);
  EXPECT_FALSE(cache->GetFileResourceObjectAndUpdateTime("/bin/dropped", nullptr));

  // Within the default hour nothing goes, held or not.
  m_settings->Erase(Key("FileResource/CacheMaxAgeMs"));
  // A second cache is needed to see the default age; the test does not rely on a running cache
  // noticing the erased option.
  auto patient = Make();
  patient->CreateFileReousrceObjectIfNeeded("/bin/dropped", nullptr);
  patient->RemoveExpiredItems();
  EXPECT_TRUE(patient->GetFileResourceObjectAndUpdateTime("/bin/dropped", nullptr));
}

TEST_F(FileResourceTest, DestructionDuringAPauseJoinsAtOnce) {
  auto cache = Make();
  const auto started = std::chrono::steady_clock::now();
  // Destroying the cache earlier could end the thread before it ever came to its pause, and the
  // test would prove nothing about cutting one short. The loop gives up after 20 seconds.
  while (!m_sink->Contains(
      "File Resource background thread is running with pause period: '300' seconds.")) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto destroying = std::chrono::steady_clock::now();
  cache.reset();
  // Far less than the 300-second pause.
  EXPECT_LT(std::chrono::steady_clock::now() - destroying, std::chrono::seconds(20));
  EXPECT_TRUE(m_sink->Contains("File Resource background thread is stopping."));
  bool joined = false;
  for (const std::string& line : m_sink->Texts()) {
    // The text between the two ends is not fixed, so only the start and the end of the line are
    // compared.
    joined |= line.starts_with("Purge thread: ") && line.ends_with(" has joined");
  }
  EXPECT_TRUE(joined);
}

// A cache whose objects for "/slow/..." are made only once the test opens the gate, as a read
// of a user's file that takes long would be; keyed by the path.
class GatedFileResource : public FileResource {
 public:
  using FileResource::FileResource;
  using FileResource::RemoveExpiredItems;

  // The gate never closes again: slow makings that arrive later pass straight through. All waiters
  // are notified because the makers and the test wait on the same condition variable for different
  // things, and waking just one could wake the wrong one.
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  // Waits until `count` makings of slow objects wait at the gate; bounded.
  bool WaitForWaiting(int count) {
    // False means that 20 seconds went by without enough arrivals. The count only grows, so it
    // tells how many makings have reached the gate so far, not how many stand there now.
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return m_waiting >= count; });
  }
  int Made() {
    std::lock_guard lock(m_mutex);
    return m_made;
  }

 protected:
  quelt::PlatformString GenerateKeyOfCache(const quelt::PlatformString& path, void*) override {
    return path;
  }
  bool TryGetValidFileResourceObject(const quelt::PlatformString& path, void*,
                                     std::shared_ptr<FileResourceObject>& object) override {
    if (object) {
      return true;
    }
    // Waiting at the gate releases this mutex, so makings of fast paths, Made and Open can all get
    // through while slow ones are held.
    std::unique_lock lock(m_mutex);
    // Counted before the gate and only when no cached object was passed in, so a cache hit leaves
    // the number unchanged.
    ++m_made;
    if (path.starts_with("/slow/")) {
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return m_open; });
    }
    object = std::make_shared<FileResourceObjectMacos>(path);
    return false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_waiting = 0;
  int m_made = 0;
};

TEST_F(FileResourceTest, NoOtherWorkWaitsWhileAnObjectIsMadeAndRacingCreationsShareOne) {
  m_settings->Set(Key("FileResource/CacheMaxAgeMs"), Value(int32_t{0}));
  GatedFileResource cache(m_settings, m_group);
  const auto fast = cache.CreateFileReousrceObjectIfNeeded("/fast/tool", nullptr);
  ASSERT_TRUE(fast);

  // Two creations of one slow key at once, both held at the gate.
  std::shared_ptr<FileResourceObject> first;
  std::shared_ptr<FileResourceObject> second;
  // Each thread writes its own pointer, and the test reads both only after the joins, so they need
  // no lock.
  std::thread one([&] { first = cache.CreateFileReousrceObjectIfNeeded("/slow/app", nullptr); });
  std::thread two([&] { second = cache.CreateFileReousrceObjectIfNeeded("/slow/app", nullptr); });
  const bool bothWaiting = cache.WaitForWaiting(2);
  // If the two creations never met at the gate, the checks inside would say nothing about the
  // race, so they are skipped and the test fails further down.
  if (bothWaiting) {
    // Meanwhile lookups, creations of other keys and a clean-up pass all finish.
    EXPECT_EQ(cache.GetFileResourceObjectAndUpdateTime("/fast/tool", nullptr), fast);
    EXPECT_TRUE(cache.CreateFileReousrceObjectIfNeeded("/fast/other", nullptr));
    cache.RemoveExpiredItems();
    // Nobody kept the pointer to /fast/other, so the pass removed it, whereas /fast/tool survives
    // through the local fast.
    EXPECT_FALSE(cache.GetFileResourceObjectAndUpdateTime("/fast/other", nullptr));
    EXPECT_FALSE(cache.GetFileResourceObjectAndUpdateTime("/slow/app", nullptr));
  }
  cache.Open();
  one.join();
  two.join();
  // Asserted only now because a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the program. The gate must be opened before the joins for the
  // same reason: they would otherwise wait forever.
  ASSERT_TRUE(bothWaiting);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.GetFileResourceObjectAndUpdateTime("/slow/app", nullptr), first);
  // Once stored, the object is found, not made again.
  const int made = cache.Made();
  // By now four objects were made: /fast/tool, /fast/other and /slow/app twice, one of the last
  // pair being discarded. A further request must leave that number as it is.
  EXPECT_EQ(cache.CreateFileReousrceObjectIfNeeded("/slow/app", nullptr), first);
  EXPECT_EQ(cache.Made(), made);
}

TEST_F(FileResourceTest, IntervalAndAgeHaveLowerBounds) {
  struct Case {
    int32_t interval;
    int32_t age;
    std::string intervalLine;
    std::string ageLine;
  };
  // The rows cover both options below their bound (0 and -5 become 1 and 0), only the interval
  // below it (-3 becomes 1, 10 stays), and neither (7 and 3600000 stay).
  const Case cases[] = {
      {0, -5, "FileResourceCacheCleanupIntervalSec in FileResource: 1(s)",
       "FileResourceCacheMaxAgeMs in FileResource: 0(ms)"},
      {-3, 10, "FileResourceCacheCleanupIntervalSec in FileResource: 1(s)",
       "FileResourceCacheMaxAgeMs in FileResource: 10(ms)"},
      {7, 3600000, "FileResourceCacheCleanupIntervalSec in FileResource: 7(s)",
       "FileResourceCacheMaxAgeMs in FileResource: 3600000(ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    m_settings->Set(Key("FileResource/CacheCleanupIntervalSec"), Value(c.interval));
    m_settings->Set(Key("FileResource/CacheMaxAgeMs"), Value(c.age));
    auto cache = Make();
    EXPECT_TRUE(m_sink->Contains(c.intervalLine));
    EXPECT_TRUE(m_sink->Contains(c.ageLine));
  }
}

}  // namespace
}  // namespace telemetry::macos
