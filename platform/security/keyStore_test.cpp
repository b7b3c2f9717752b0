#include "keyStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <string>

#include "testRoot.h"

namespace platform::security {
namespace {

using testing::CountEntries;
using testing::TestRoot;
using testing::WriteFile;

constexpr uid_t kNobody = 65534;

Bytes BytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

EcKey NewKey() {
  return EcKey::Generate().value;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RunningAsRoot()) {
      GTEST_SKIP() << "the key store belongs to root; run the tests as root";
    }
  }

  std::string Folder() const { return m_root.Under(kSystemKeyStoreFolder); }
  std::string FileOf(std::string_view label) const {
    return Folder() + "/" + KeyStore::FileNameOf(label);
  }

  TestRoot m_root;
  KeyStore m_store = KeyStore::System();
};

TEST_F(KeyStoreTest, StoredKeyIsFoundAgainInRootOnlyFiles) {
  EXPECT_EQ(m_store.Folder(), Folder());
  EcKey key = NewKey();
  ASSERT_EQ(m_store.Add("TlmMemoryProtectKey-A", key), Fault::kNone);

  Result<EcKey> found = m_store.Find("TlmMemoryProtectKey-A");
  ASSERT_TRUE(found.ok()) << FaultName(found.fault);
  Result<Bytes> sealed = key.Encrypt(BytesOf("token"));
  Result<SecretBytes> opened = found.value.Decrypt(sealed.value);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened.value.begin(), opened.value.end()), "token");

  struct stat st {};
  ASSERT_EQ(lstat(Folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat(FileOf("TlmMemoryProtectKey-A").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // The label is not part of any path; the folder holds only the key file.
  EXPECT_EQ(CountEntries(Folder()), 1);
  EXPECT_EQ(KeyStore::FileNameOf("TlmMemoryProtectKey-A").find("Tlm"), std::string::npos);
}

TEST_F(KeyStoreTest, FolderIsMadeExactly0700WhateverTheUmask) {
  mode_t old = umask(0277);
  Fault added = m_store.Add("k", NewKey());
  umask(old);
  ASSERT_EQ(added, Fault::kNone);
  struct stat st {};
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(FileOf("k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KeyStoreTest, AddKeepsAnExistingKeyAndMissingKeysAreNotFound) {
  EcKey first = NewKey();
  ASSERT_EQ(m_store.Add("name", first), Fault::kNone);
  EXPECT_EQ(m_store.Add("name", NewKey()), Fault::kDuplicate);
  Result<Bytes> sealed = first.Encrypt(BytesOf("x"));
  EXPECT_TRUE(m_store.Find("name").value.Decrypt(sealed.value).ok());
  EXPECT_EQ(CountEntries(Folder()), 1);  // no temporary file left behind

  EXPECT_EQ(m_store.Find("other").fault, Fault::kNotFound);
  EXPECT_EQ(m_store.Remove("other"), Fault::kNotFound);
  EXPECT_EQ(m_store.Remove("name"), Fault::kNone);
  EXPECT_EQ(m_store.Find("name").fault, Fault::kNotFound);
  EXPECT_EQ(m_store.Remove("name"), Fault::kNotFound);
}

TEST_F(KeyStoreTest, RefusesLabelsOutOfBoundsAndPublicKeys) {
  const std::string tooLong(kMaxLabelSize + 1, 'a');
  const std::string withNul("a\0b", 3);
  for (const std::string& label : {std::string(), tooLong, withNul}) {
    EXPECT_EQ(m_store.Add(label, NewKey()), Fault::kParam);
    EXPECT_EQ(m_store.Find(label).fault, Fault::kParam);
    EXPECT_EQ(m_store.Remove(label), Fault::kParam);
  }
  EXPECT_EQ(m_store.Add(std::string(kMaxLabelSize, 'a'), NewKey()), Fault::kNone);
  EXPECT_EQ(m_store.Add("public", NewKey().PublicKey()), Fault::kParam);
  EXPECT_EQ(m_store.Add("empty", EcKey()), Fault::kParam);
}

TEST_F(KeyStoreTest, RefusesAStoreFolderOthersCouldReachOrReplace) {
  using Spoil = std::function<void(const std::string& folder, const std::string& parent)>;
  struct Case {
    const char* what;
    Spoil spoil;
    Fault expected;
  } cases[] = {
      {"folder open to others",
       [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 0755); },
       Fault::kWritableByOthers},
      {"folder not root's",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
       },
       Fault::kNotRootOwned},
      {"folder is a symbolic link",
       [](const std::string& folder, const std::string& parent) {
         ASSERT_EQ(rename(folder.c_str(), (parent + "/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink("elsewhere", folder.c_str()), 0);
       },
       Fault::kSymlink},
      {"folder is a file",
       [](const std::string& folder, const std::string& parent) {
         ASSERT_EQ(rename(folder.c_str(), (parent + "/moved").c_str()), 0);
         WriteFile(folder, "x", 0600);
       },
       Fault::kNotRegular},
      {"parent writable by others",
       [](const std::string&, const std::string& parent) { chmod(parent.c_str(), 0777); },
       Fault::kUntrustedFolder},
      {"parent not root's",
       [](const std::string&, const std::string& parent) {
         ASSERT_EQ(chown(parent.c_str(), kNobody, kNobody), 0);
       },
       Fault::kUntrustedFolder},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = m_root.path() + "/case" + std::to_string(index++);
    const std::string folder = parent + "/Keys";
    KeyStore store(folder);
    ASSERT_EQ(store.Add("k", NewKey()), Fault::kNone);
    c.spoil(folder, parent);
    EXPECT_EQ(store.Find("k").fault, c.expected);
    EXPECT_EQ(store.Add("j", NewKey()), c.expected);
    EXPECT_EQ(store.Remove("k"), c.expected);
    EXPECT_EQ(store.Labels().fault, c.expected);
  }
}

TEST_F(KeyStoreTest, RefusesKeyFilesThatAreNotRootOnlyOrNotIntact) {
  using Spoil = std::function<void(const std::string& file, const std::string& folder)>;
  struct Case {
    const char* what;
    Spoil spoil;
    Fault expected;
  } cases[] = {
      {"readable by others",
       [](const std::string& file, const std::string&) { chmod(file.c_str(), 0644); },
       Fault::kWritableByOthers},
      {"not root's",
       [](const std::string& file, const std::string&) {
         ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
       },
       Fault::kNotRootOwned},
      {"symbolic link",
       [](const std::string& file, const std::string& folder) {
         ASSERT_EQ(rename(file.c_str(), (folder + "/real").c_str()), 0);
         ASSERT_EQ(symlink("real", file.c_str()), 0);
       },
       Fault::kSymlink},
      {"cut short",
       [](const std::string& file, const std::string&) {
         ASSERT_EQ(truncate(file.c_str(), 40), 0);
       },
       Fault::kCorrupt},
      {"one byte changed",
       [](const std::string& file, const std::string&) {
         int fd = open(file.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         uint8_t byte = 0;
         ASSERT_EQ(pread(fd, &byte, 1, 20), 1);
         byte ^= 0x10;
         ASSERT_EQ(pwrite(fd, &byte, 1, 20), 1);
         close(fd);
       },
       Fault::kCorrupt},
      {"not a key file",
       [](const std::string& file, const std::string&) { WriteFile(file, "hello", 0600); },
       Fault::kCorrupt},
      {"another label's key under this name",
       [](const std::string& file, const std::string& folder) {
         KeyStore store(folder);
         ASSERT_EQ(store.Add("intruder", NewKey()), Fault::kNone);
         ASSERT_EQ(rename((folder + "/" + KeyStore::FileNameOf("intruder")).c_str(), file.c_str()),
                   0);
       },
       Fault::kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(m_store.Add("k", NewKey()), Fault::kNone);
    c.spoil(FileOf("k"), Folder());
    EXPECT_EQ(m_store.Find("k").fault, c.expected);
    // A spoilt file is not listed, and can still be removed by its label.
    Result<std::vector<std::string>> labels = m_store.Labels();
    ASSERT_TRUE(labels.ok());
    EXPECT_EQ(std::count(labels.value.begin(), labels.value.end(), "k"), 0);
    EXPECT_EQ(m_store.Remove("k"), Fault::kNone);
    unlink((Folder() + "/real").c_str());
  }
}

TEST_F(KeyStoreTest, LabelsListsKeysAndClearsOnlyStaleTemporaryFiles) {
  for (const char* label : {"one", "two", "three"}) {
    ASSERT_EQ(m_store.Add(label, NewKey()), Fault::kNone);
  }
  const std::string stale = Folder() + "/.tmp-0000000000000000";
  const std::string fresh = Folder() + "/.tmp-1111111111111111";
  WriteFile(stale, "half written", 0600);
  WriteFile(fresh, "being written", 0600);
  WriteFile(Folder() + "/notes.txt", "not a key", 0600);
  struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

  Result<std::vector<std::string>> labels = m_store.Labels();
  ASSERT_TRUE(labels.ok());
  std::sort(labels.value.begin(), labels.value.end());
  EXPECT_EQ(labels.value, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
  EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
}

TEST_F(KeyStoreTest, RotatingAThousandTimesKeepsOneKeyAndRemovesEachOldOne) {
  const std::string prefix = "TlmMemoryProtectKey-";
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    Result<std::vector<std::string>> labels = m_store.Labels();
    ASSERT_TRUE(labels.ok());
    for (const std::string& label : labels.value) {
      if (label.starts_with(prefix)) {
        ASSERT_EQ(m_store.Remove(label), Fault::kNone);
      }
    }
    if (!previous.empty()) {
      ASSERT_EQ(m_store.Find(previous).fault, Fault::kNotFound);
    }
    previous = prefix + std::to_string(i);
    ASSERT_EQ(m_store.Add(previous, NewKey()), Fault::kNone);
    ASSERT_EQ(CountEntries(Folder()), 1) << "after rotation " << i;
  }
  struct stat st {};
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  // The folder itself did not grow either: a few blocks at most.
  EXPECT_LE(st.st_size, 4 * 4096);
}

}  // namespace
}  // namespace platform::security
