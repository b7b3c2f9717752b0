// Listing report folders that users own: entries that vanish while they are listed, links on
// the way to a folder, and folders that hold more than their bounds.
#include "Common/folderListing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/testRoot.h"

namespace {

using Pelmora::FileListing;
using Pelmora::GuardedFolder;
using Pelmora::listFiles;
using telemetry::testing::MakeFolders;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;


// Lists a folder over and over while a second thread creates and unlinks files in it. Whatever the
// timing, the 300 untouched files must all be found and the folder must count as complete, because
// an entry whose status answers ENOENT is passed over without marking the folder.
TEST(FolderListing, AnEntryThatVanishesWhileListedEndsNothing) {
  TestRoot root;
  const std::string folder = root.Path() + "/reports";
  std::vector<std::string> stable;
  for (int i = 0; i < 300; ++i) {
    stable.push_back(folder + "/stable-" + std::to_string(i) + ".crash");
    WriteFile(stable.back(), "");
  }
  // Reports that come and go all the time, as the system retires them.
  std::atomic<bool> done{false};
  // Writes 50 files and then removes them, round after round, so that some names can be read from
  // the folder and be gone before their status is asked for.
  std::thread churn([&] {
    for (int round = 0; !done.load(); ++round) {
      for (int i = 0; i < 50; ++i) {
        WriteFile(folder + "/churn-" + std::to_string(i) + ".crash", "");
      }
      for (int i = 0; i < 50; ++i) {
        ::unlink((folder + "/churn-" + std::to_string(i) + ".crash").c_str());
      }
    }
  });
  for (int pass = 0; pass < 100; ++pass) {
    const FileListing listing = listFiles({".crash"}, {GuardedFolder{folder, ""}});
    std::vector<std::string> found;
    for (const auto& file : listing.files) {
      // The churning files may or may not be seen in a given pass, so only the stable ones are
      // compared.
      if (file.name.rfind("stable-", 0) == 0) {
        found.push_back(file.path);
      }
    }
    ASSERT_THAT(found, UnorderedElementsAreArray(stable)) << "pass " << pass;
    ASSERT_TRUE(listing.folders.at(0).complete) << "pass " << pass;
  }
  // Must come before the join, as the thread's loop ends only once it sees this flag.
  done = true;
  churn.join();
}

// Runs one relative report path below five different home folders. Links and files in the way must
// leave the folder incomplete and empty, a missing folder is complete and empty, and a link that
// is the trusted home itself is followed.
TEST(FolderListing, NoLinkBelowTheTrustedFolderIsFollowed) {
  TestRoot root;
  const std::string elsewhere = root.Path() + "/elsewhere";
  // The bait: its name would show up in the listing if either of the two links below a home were
  // followed.
  WriteFile(elsewhere + "/Logs/DiagnosticReports/secret.crash", "");
  WriteFile(root.Path() + "/real/Library/Logs/DiagnosticReports/mine.crash", "");
  struct Case {
    const char* what;
    std::string home;
    bool complete;
    std::vector<std::string> names;
  };
  const std::string homes = root.Path() + "/homes";
  MakeFolders(homes + "/library-link");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (homes + "/library-link/Library").c_str()), 0);
  MakeFolders(homes + "/folder-link/Library/Logs");
  ASSERT_EQ(::symlink((elsewhere + "/Logs/DiagnosticReports").c_str(),
                      (homes + "/folder-link/Library/Logs/DiagnosticReports").c_str()),
            0);
  WriteFile(homes + "/file/Library/Logs/DiagnosticReports", "a file in the folder's place");
  // Has no Library at all, so opening stops with ENOENT, which listFiles takes as a complete
  // folder without files.
  MakeFolders(homes + "/empty");
  // The home folder itself is the account database's, and followed as named.
  ASSERT_EQ(::symlink((root.Path() + "/real").c_str(), (homes + "/home-link").c_str()), 0);
  const std::vector<Case> cases = {
      {"Library is a link", homes + "/library-link", false, {}},
      {"the report folder is a link", homes + "/folder-link", false, {}},
      {"a file in the folder's place", homes + "/file", false, {}},
      {"no folder at all", homes + "/empty", true, {}},
      {"a home that is a link", homes + "/home-link", true, {"mine.crash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The home is the trusted part, opened as named; the three components after it are each opened
    // with O_NOFOLLOW.
    const GuardedFolder folder{c.home, "Library/Logs/DiagnosticReports"};
    const FileListing listing = listFiles({"crash"}, {folder});
    ASSERT_EQ(listing.folders.size(), 1u);
    // The path is joined from the two parts without looking at the disk, so it is the same whether
    // or not the folder could be opened.
    EXPECT_EQ(listing.folders[0].path, c.home + "/Library/Logs/DiagnosticReports");
    EXPECT_EQ(listing.folders[0].complete, c.complete);
    std::vector<std::string> names;
    for (const auto& file : listing.files) {
      names.push_back(file.name);
      EXPECT_EQ(file.path, listing.folders[0].path + "/" + file.name);
    }
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(GuardedFolder({homes + "/empty", "Library/../../x"}).open(), -1);
}

// Compares three listings of one folder: unbounded, bounded by files and bounded by entries. The
// file bound drops the oldest files but leaves the folder complete; the entry bound stops the
// reading and makes it incomplete.
TEST(FolderListing, AFolderOverItsBoundsListsItsNewestFilesAndSaysSo) {
  TestRoot root;
  const std::string folder = root.Path() + "/reports";
  // Ten reports, "r0" the newest; "r3" and "r4" of one age.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::string path = folder + "/r" + std::to_string(i) + ".hang";
    WriteFile(path, "");
    // Ages grow by 10 seconds a step from 100 for "r0"; "r4" takes the 130 of "r3" instead of 140,
    // which makes the tie that the name has to settle.
    std::filesystem::last_write_time(path, now - std::chrono::seconds(100 + 10 * (i == 4 ? 3 : i)));
  }
  // Does not match the ending, so it is neither listed nor counted in passedOver, yet it does
  // count as an entry looked at.
  WriteFile(folder + "/other.txt", "");
  const FileListing all = listFiles({"hang"}, {GuardedFolder{folder, ""}});
  std::vector<std::string> order;  // the file system's
  for (const auto& file : all.files) {
    // The order cannot be known beforehand, so it is taken from the unbounded listing and used to
    // build the expected list below.
    order.push_back(file.name);
  }
  ASSERT_EQ(order.size(), 10u);

  const FileListing bounded =
      listFiles({"hang"}, {GuardedFolder{folder, ""}}, Pelmora::ListingBounds{4, SIZE_MAX});
  std::vector<std::string> expected;
  for (const std::string& name : order) {
    // The four newest: "r3" and "r4" tie for the last place, and the smaller name is kept.
    if (name == "r0.hang" || name == "r1.hang" || name == "r2.hang" || name == "r3.hang") {
      expected.push_back(name);
    }
  }
  std::vector<std::string> names;
  for (const auto& file : bounded.files) {
    names.push_back(file.name);
  }
  EXPECT_EQ(names, expected);
  // Ten matching files less the four kept.
  EXPECT_EQ(bounded.folders[0].passedOver, 6u);
  EXPECT_TRUE(bounded.folders[0].complete);
  EXPECT_FALSE(bounded.folders[0].entryBoundReached);

  // Past the entry bound the rest is not looked at, and the folder is not known whole.
  const FileListing cut =
      listFiles({"hang"}, {GuardedFolder{folder, ""}}, Pelmora::ListingBounds{SIZE_MAX, 5});
  // Five of the eleven entries are looked at. If "other.txt" is among them only four files are
  // listed, hence an upper limit and no exact count.
  EXPECT_LE(cut.files.size(), 5u);
  EXPECT_TRUE(cut.folders[0].entryBoundReached);
  EXPECT_FALSE(cut.folders[0].complete);
}

}  // namespace
