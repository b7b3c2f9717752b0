#include "config/fileStorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/jsonFileStorage.h"
#include "config/plistFileStorage.h"
#include "config/testExecutor.h"
#include "config/testFolder.h"
#include "config/tomlFileStorage.h"

namespace quelt::config {

void PrintTo(const FileLoadMessage& message, std::ostream* out) {
  *out << '"' << message.text << '"';
}

namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;

// What a storage reported, in order, recorded from any thread.
class Recorder {
 public:
  FileLoadHandler Warnings() {
    return [this](const FileLoadMessages& messages) { Add("warnings", messages); };
  }
  FileLoadHandler Errors() {
    return [this](const FileLoadMessages& messages) { Add("errors", messages); };
  }
  void Watch(Storage& storage) {
    auto connection = storage.ConnectStorageEvent([this](StorageEvent event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event == StorageEvent::Changed ? "changed" : "lost");
    });
    ASSERT_TRUE(connection.has_value());
    m_connection = std::move(*connection);
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t Count(const std::string& kind) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count(m_events.begin(), m_events.end(), kind));
  }
  std::vector<FileLoadMessages> ErrorMessages() const {
    std::lock_guard lock(m_mutex);
    return m_errors;
  }
  std::vector<FileLoadMessages> WarningMessages() const {
    std::lock_guard lock(m_mutex);
    return m_warnings;
  }

 private:
  void Add(const char* kind, const FileLoadMessages& messages) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(kind);
    (std::string(kind) == "errors" ? m_errors : m_warnings).push_back(messages);
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_events;
  std::vector<FileLoadMessages> m_errors;
  std::vector<FileLoadMessages> m_warnings;
  SignalConnection m_connection;
};

// The value under `key` as text, or "<none>" when the storage has none.
std::string Read(Storage& storage, const char* key) {
  auto value = storage.ReadValue(Key(key));
  if (!value) {
    return "<none>";
  }
  auto text = value->ToString();
  return text ? std::string(*text) : value->AsText();
}

// Replaces the file in one step (write beside it, rename over it), as a
// package manager or a careful editor does.
void Replace(const testing::TestFolder& folder, const std::filesystem::path& path,
             const std::string& content) {
  const auto temporary = folder.Write(".replacement", content);
  std::filesystem::rename(temporary, path);
}

class FileStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<TomlFileStorage> Open(const std::filesystem::path& path, bool watch = true) {
    return OpenTomlFileStorage(path, m_recorder.Warnings(), m_recorder.Errors(),
                               watch ? m_executor : nullptr, {}, StorageFlag::ReadOnly);
  }

  testing::TestFolder m_folder;
  std::shared_ptr<task::TaskExecutor> m_executor = testing::CreateFastTimerExecutor();
  Recorder m_recorder;
};

TEST_F(FileStorageTest, LoadsAtOnceAndFollowsChangesInPlace) {
  const auto path = m_folder.Write("config.ini", "[Log]\nLevel = \"info\"\n");
  auto storage = Open(path);
  // The first load and its callback have run before the factory returns.
  EXPECT_EQ(Read(*storage, "Log/Level"), "info");
  EXPECT_THAT(m_recorder.Events(), ElementsAre("warnings"));
  EXPECT_EQ(storage->GetName(), "TomlFileStorage");
  EXPECT_EQ(storage->GetPath(), path);

  m_recorder.Watch(*storage);
  m_folder.Write("config.ini", "[Log]\nLevel = \"debug\"\n");
  EXPECT_TRUE(Eventually([&] { return Read(*storage, "log/level") == "debug"; }));
  // The event follows the swap on the reloading thread.
  EXPECT_TRUE(Eventually([&] { return m_recorder.Count("changed") >= 1; }));
  EXPECT_EQ(m_recorder.Count("errors"), 0u);
  EXPECT_EQ(storage->GetPath(), path);
}

TEST_F(FileStorageTest, SyntaxErrorKeepsTheLastGoodContentAndReportsOnce) {
  const auto path = m_folder.Write("config.ini", "a = 1\n");
  auto storage = Open(path);
  m_recorder.Watch(*storage);

  Replace(m_folder, path, "a = \n");
  ASSERT_TRUE(Eventually([&] { return m_recorder.Count("errors") == 1; }));
  EXPECT_EQ(Read(*storage, "a"), "1");
  ASSERT_EQ(m_recorder.ErrorMessages().size(), 1u);
  EXPECT_THAT(m_recorder.ErrorMessages()[0],
              ElementsAre(FileLoadMessage(
                  "Error while parsing key-value pair: expected value, saw '\\n'")));
  EXPECT_EQ(m_recorder.Count("changed"), 0u);

  // Fixing the file loads it and reports (no) warnings again.
  Replace(m_folder, path, "a = 2\n");
  EXPECT_TRUE(Eventually([&] { return Read(*storage, "a") == "2"; }));
  EXPECT_TRUE(Eventually([&] { return m_recorder.Count("warnings") == 2; }));
  EXPECT_EQ(m_recorder.Count("errors"), 1u);
}

TEST_F(FileStorageTest, DeletedFileEmptiesTheStorageSilentlyAndComesBack) {
  const auto path = m_folder.Write("config.ini", "a = 1\n");
  auto storage = Open(path);
  m_recorder.Watch(*storage);

  std::filesystem::remove(path);
  ASSERT_TRUE(Eventually([&] { return Read(*storage, "a") == "<none>"; }));
  ASSERT_TRUE(Eventually([&] { return m_recorder.Count("changed") == 1; }));
  EXPECT_THAT(m_recorder.Events(), ElementsAre("warnings", "changed"));

  m_folder.Write("config.ini", "a = 3\n");
  EXPECT_TRUE(Eventually([&] { return Read(*storage, "a") == "3"; }));
}

TEST_F(FileStorageTest, MissingFolderIsWatchedUntilTheFileAppears) {
  const auto path = m_folder / "config" / "config.ini";
  auto storage = Open(path);
  EXPECT_EQ(Read(*storage, "a"), "<none>");
  // A missing file is not an error: nobody is told.
  EXPECT_THAT(m_recorder.Events(), ::testing::IsEmpty());
  m_recorder.Watch(*storage);

  // Neither the file nor its folder exists: the watch retries (here after
  // 30 ms instead of 30 s), finds the folder, then the file.
  m_folder.Write("config/config.ini", "a = 4\n");
  EXPECT_TRUE(Eventually([&] { return Read(*storage, "a") == "4"; }));
  EXPECT_TRUE(Eventually([&] { return m_recorder.Count("warnings") >= 1; }));
  EXPECT_GE(m_recorder.Count("changed"), 1u);
}

TEST_F(FileStorageTest, FileRenamedOverTheOldOneIsLoaded) {
  const auto path = m_folder.Write("config.ini", "a = 1\n");
  auto storage = Open(path);
  Replace(m_folder, path, "a = 5\n");
  EXPECT_TRUE(Eventually([&] { return Read(*storage, "a") == "5"; }));
  // And the watch follows the new file.
  Replace(m_folder, path, "a = 6\n");
  EXPECT_TRUE(Eventually([&] { return Read(*storage, "a") == "6"; }));
}

TEST_F(FileStorageTest, WithoutExecutorTheFileIsLoadedOnce) {
  const auto path = m_folder.Write("config.ini", "a = 1\n");
  auto once = Open(path, /*watch=*/false);
  auto witness = OpenTomlFileStorage(path, {}, {}, m_executor, "Witness", {});
  EXPECT_EQ(witness->GetName(), "Witness");

  Replace(m_folder, path, "a = 2\n");
  ASSERT_TRUE(Eventually([&] { return Read(*witness, "a") == "2"; }));
  EXPECT_EQ(Read(*once, "a"), "1");
}

TEST_F(FileStorageTest, IsReadOnlyWhileLoadedAndEmptyWithoutAFile) {
  auto loaded = Open(m_folder.Write("config.ini", "a = 1\n"), false);
  EXPECT_EQ(loaded->WriteValue(Key("a"), Value(2)).error(), Error::ReadOnly);
  auto empty = Open(m_folder / "missing.ini", false);
  EXPECT_EQ(empty->WriteValue(Key("a"), Value(2)).error(), Error::NotFound);
  EXPECT_EQ(empty->ReadValue(Key("a")).error(), Error::NotFound);
}

TEST_F(FileStorageTest, ReloadSwapsAndReportsEvenWhenNothingChanged) {
  const auto path = m_folder.Write("config.ini", "a = 1\n");
  auto storage = Open(path, false);
  m_recorder.Watch(*storage);
  auto before = storage->Iterate(Key());  // holds the first content
  storage->Reload();
  // The storage event comes first, then the (empty) warnings.
  EXPECT_THAT(m_recorder.Events(), ElementsAre("warnings", "changed", "warnings"));
  EXPECT_THAT(m_recorder.WarningMessages(),
              ElementsAre(::testing::IsEmpty(), ::testing::IsEmpty()));
}

TEST_F(FileStorageTest, FileThatExistsButCannotBeOpenedKeepsItsContent) {
  const auto path = m_folder.Write("config.ini", "a = 1\n");
  auto storage = Open(path, false);
  m_recorder.Watch(*storage);

  // Something that is not a regular file now stands at the path (a FIFO would
  // also block a plain open).
  const auto fifo = m_folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::rename(fifo, path);
  storage->Reload();
  EXPECT_EQ(Read(*storage, "a"), "1");
  ASSERT_EQ(m_recorder.ErrorMessages().size(), 1u);
  ASSERT_EQ(m_recorder.ErrorMessages()[0].size(), 1u);
  EXPECT_EQ(m_recorder.ErrorMessages()[0][0].text,
            "The file exists but could not be opened: Invalid argument");
  EXPECT_EQ(m_recorder.Count("changed"), 0u);

  // Gone altogether: now the content goes.
  std::filesystem::remove(path);
  storage->Reload();
  EXPECT_EQ(Read(*storage, "a"), "<none>");
  EXPECT_EQ(m_recorder.Count("changed"), 1u);
  EXPECT_EQ(m_recorder.ErrorMessages().size(), 1u);
}

TEST_F(FileStorageTest, EveryFormatHasItsOwnDefaultName) {
  auto json = OpenJsonFileStorage(m_folder.Write("c.json", R"({"a": {"b": true}})"), {}, {},
                                  nullptr, {}, StorageFlag::ReadOnly);
  EXPECT_EQ(json->GetName(), "JsonFileStorage");
  EXPECT_EQ(Read(*json, "a/b"), "true");
  auto plist = OpenPlistFileStorage(
      m_folder.Write("c.plist",
                     R"(<plist version="1.0"><dict><key>a</key><string>x</string></dict></plist>)"),
      {}, {}, nullptr, {}, StorageFlag::ReadOnly);
  EXPECT_EQ(plist->GetName(), "PlistFileStorage");
  EXPECT_EQ(Read(*plist, "a"), "x");
  EXPECT_EQ(plist->GetFlags(), StorageFlags(StorageFlag::ReadOnly));
}

// Where a GatedStorage's loads wait and what it did, kept apart from the
// storage so that the test can open the gate while the storage is being
// destroyed.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_open; });
  }
  int Enter() { return ++m_loads; }
  // True once the generation-th load has begun, within `limit`.
  bool Reached(int generation, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (m_loads.load() < generation) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Log(std::string entry) {
    std::lock_guard lock(m_mutex);
    m_log.push_back(std::move(entry));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(m_mutex);
    return m_log;
  }

 private:
  std::atomic<int> m_loads{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
  std::vector<std::string> m_log;
};

// A storage whose loads after the first wait at a gate; load N gives "a" = N.
class GatedStorage final : public FileStorage {
 public:
  GatedStorage(std::filesystem::path path, std::shared_ptr<task::TaskExecutor> executor, Gate& gate)
      : FileStorage(std::move(path), {}, {}, std::move(executor), "Gated", {}), m_gate(gate) {
    FirstReload();
  }
  ~GatedStorage() override {
    CloseWatch();
    m_gate.Log("destroyed");
  }

  FileLoadOutcome Load(const std::filesystem::path&) override {
    const int generation = m_gate.Enter();
    m_gate.Log("load " + std::to_string(generation));
    if (generation > 1) {
      m_gate.Pass();
    }
    m_gate.Log("loaded " + std::to_string(generation));
    FileLoadResult result;
    result.values.emplace(Key("a"), Value(static_cast<std::int64_t>(generation)));
    return result;
  }

 private:
  Gate& m_gate;
};

TEST_F(FileStorageTest, AReloadThatStartsLaterAlsoSwapsLater) {
  Gate gate;
  GatedStorage storage(m_folder / "x", nullptr, gate);
  std::thread first([&] { storage.Reload(); });  // load 2, held at the gate
  ASSERT_TRUE(gate.Reached(2));
  std::thread second([&] { storage.Reload(); });
  // Were reloads not in turn, load 3 would begin now and swap before load 2.
  EXPECT_FALSE(gate.Reached(3, std::chrono::milliseconds(50)));
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(Read(storage, "a"), "3");
  EXPECT_THAT(gate.Log(),
              ElementsAre("load 1", "loaded 1", "load 2", "loaded 2", "load 3", "loaded 3"));
}

TEST_F(FileStorageTest, DestructionWaitsForAReloadInProgress) {
  Gate gate;
  const auto path = m_folder.Write("watched", "x");
  auto storage = std::make_shared<GatedStorage>(path, m_executor, gate);
  m_folder.Write("watched", "y");  // the watch reloads and waits at the gate
  ASSERT_TRUE(gate.Reached(2));
  std::thread destroyer([&] { storage.reset(); });
  // The destructor waits for the reload, whatever the time it is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.Open();
  destroyer.join();
  const auto log = gate.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "destroyed");
  EXPECT_THAT(log, ::testing::Contains("loaded 2"));
}

}  // namespace
}  // namespace quelt::config
