// Reading reports: what is refused, how lines are cut, and which named paths may be opened.
#include "Common/reportText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"

namespace {

using Pelmora::ReportLines;
using Pelmora::ReportReadFailure;
using Pelmora::kReportLineLimit;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

// Copies each line into a string of its own, so the result does not depend on the text that the
// views point into.
std::vector<std::string> LinesOf(std::string_view text, size_t* cut = nullptr) {
  ReportLines lines(text);
  std::vector<std::string> result;
  std::string_view line;
  while (lines.next(line)) {
    result.emplace_back(line);
  }
  // Read after the loop, because the counter grows only as next() hands out lines.
  if (cut != nullptr) {
    *cut = lines.cutLines();
  }
  return result;
}

TEST(ReportLines, EveryLineBreakEndsALineAndLinesAreTrimmed) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(LinesOf("a\nb\r\nc\rd"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(LinesOf("  a \t\n\n\tb  \n"), (Lines{"a", "", "b"}));
  // Two breaks, not three: \r alone, then \r\n as a pair, which leaves one empty line between the
  // letters.
  EXPECT_EQ(LinesOf("a\r\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(LinesOf(""), Lines{});
  // A break ends a line even when nothing stands before it, so this gives one empty line where the
  // empty text above gives none.
  EXPECT_EQ(LinesOf("\n"), Lines{""});
}

TEST(ReportLines, ALongLineIsCutAtACharacterBoundary) {
  // "é" is two bytes: a cut that would fall between them keeps neither.
  const std::string accented = std::string(kReportLineLimit - 1, 'a') + "\xC3\xA9" + "tail";
  // This line ends with the text, not with a break, so the cut is also tried on the last line.
  const std::string huge(1 << 20, 'x');
  size_t cut = 0;
  const auto lines = LinesOf(accented + "\nshort\n" + huge, &cut);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kReportLineLimit - 1, 'a'));
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], std::string(kReportLineLimit, 'x'));
  // The accented line has 4095 + 2 + 4 = 4101 bytes and the huge one 1048576, both above 4096;
  // "short" is not counted.
  EXPECT_EQ(cut, 2u);
}

TEST(ReadReportText, RefusesWhatIsNotABoundedRegularUtf8File) {
  TestRoot root;
  const std::string folder = root.Path();
  WriteFile(folder + "/good.panic", "text \xC3\xA9");
  // 0xE9 opens a three-byte character in UTF-8, and here the text ends right after it, so the file
  // can be read but its text is refused.
  WriteFile(folder + "/latin1.panic", "caf\xE9");
  // A plain blocking open of a FIFO that has no writer would wait, so a reader that did not refuse
  // it could hang the test here.
  ASSERT_EQ(::mkfifo((folder + "/fifo.panic").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((folder + "/good.panic").c_str(), (folder + "/link.panic").c_str()), 0);
  // One byte above the limit, the smallest size that must be refused.
  WriteFile(folder + "/huge.panic", std::string(Pelmora::kReportSizeLimit + 1, 'x'));

  const auto good = Pelmora::readReportText(folder + "/good.panic");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "text \xC3\xA9");
  EXPECT_EQ(Pelmora::readReportText(folder + "/none.panic").error(), ReportReadFailure::missing);
  // The link points to good.panic, which was just read without trouble, so its refusal comes from
  // the link and not from the content.
  for (const char* name : {"/latin1.panic", "/fifo.panic", "/link.panic", "/huge.panic"}) {
    const auto read = Pelmora::readReportText(folder + name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), ReportReadFailure::unreadable) << name;
  }
}

TEST(ReadReportText, AListedReportIsReadFromItsFolderWithoutLinks) {
  TestRoot root;
  const std::string home = root.Path() + "/home";
  const std::string elsewhere = root.Path() + "/elsewhere";
  WriteFile(home + "/Library/Logs/DiagnosticReports/a.hang", "mine");
  WriteFile(elsewhere + "/Logs/DiagnosticReports/a.hang", "not hers");
  // The location carries the folder in two parts, the home and the path below it. The link is
  // later put at Library, the first component of the second part.
  const Pelmora::ReportLocation report(home + "/Library/Logs/DiagnosticReports/a.hang",
                                       Pelmora::GuardedFolder{home, "Library/Logs/DiagnosticReports"},
                                       "a.hang");
  EXPECT_EQ(Pelmora::readReportText(report).value_or(""), "mine");
  // Between the listing and the read the user puts a link on the way: it is not followed.
  std::filesystem::rename(home + "/Library", home + "/Library-moved");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/Library").c_str()), 0);
  // The same location object is used again: the folder is opened anew for this read, so it meets
  // the link although the first read succeeded. The result is unreadable, not missing.
  const auto read = Pelmora::readReportText(report);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ReportReadFailure::unreadable);
  // The same path read as a path alone passes through the link.
  EXPECT_EQ(Pelmora::readReportText(report.path).value_or(""), "not hers");
}

TEST(IsOpenablePath, OnlyAbsolutePathsWithoutParentSteps) {
  struct Case {
    std::string path;
    bool openable;
  };
  // Dots inside a longer name and a single "." are accepted; only a component that is exactly ".."
  // is refused, wherever it stands. The last case passes its length, 22, because a string built
  // from the literal alone would end at the NUL and become an openable path.
  const Case cases[] = {
      {"/Applications/Example.app/Contents/MacOS/Example", true},
      {"/a..b/c..", true},
      {"/./x", true},
      {"/", true},
      {"", false},
      {"Applications/Example.app", false},
      {"/Applications/../etc/shadow", false},
      {"/Applications/..", false},
      {"/../x", false},
      {std::string("/Applications/A.app\0/x", 22), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pelmora::isOpenablePath(c.path), c.openable) << c.path;
  }
}

}  // namespace
