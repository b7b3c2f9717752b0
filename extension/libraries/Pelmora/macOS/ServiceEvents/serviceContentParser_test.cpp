// Reading launchctl's and dscl's text, and the form of the service cache file.
#include "ServiceEvents/serviceContentParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServiceEvents/serviceInfo.h"
#include "ServiceEvents/serviceTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::ServiceContentParser;
using Pelmora::ServiceInfo;
using Pelmora::ServiceRawData;
using ::testing::HasSubstr;
using ::testing::Not;

class ServiceText : public Pelmora::testing::LoggedTest {
 protected:
  ServiceContentParser m_parser;
};

TEST_F(ServiceText, ServiceListingLines) {
  const std::string listing =
      "PID\tStatus\tLabel\r\n"
      "-\t0\tcom.example.idle\r\n"
      "123\t0\t com.example.running \n"
      "\v"
      "-\t78\tcom.example.a\xE2\x80\xA8"  // a line separator ends the line as well
      "x\t1\n"                             // too short
      "1\t2\n"                             // two fields
      "1\t2\t3\t4\n"                       // four fields
      "\t\t-\t0\t\tcom.example.tabs\n"     // empty fields do not count
      "abc\t0\tcom.example.badpid\n";
  const auto entries = m_parser.parseServiceList(listing, 501u);
  ASSERT_TRUE(entries.has_value());
  const std::vector<ServiceRawData> expected = {
      {"com.example.idle", std::nullopt, 501u},
      {"com.example.running", 123, 501u},
      {"com.example.a", std::nullopt, 501u},
      {"com.example.tabs", std::nullopt, 501u},
      {"com.example.badpid", std::nullopt, 501u},
  };
  EXPECT_EQ(*entries, expected);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Invalid line: x\t1", "Invalid line: 1\t2",
                                                "Invalid line: 1\t2\t3\t4"}));

  // The system domain has no uid.
  const auto system = m_parser.parseServiceList("PID\tStatus\tLabel\n-\t0\tcom.sys\n", {});
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*system, (std::vector<ServiceRawData>{{"com.sys", std::nullopt, std::nullopt}}));
}

TEST_F(ServiceText, AListingOfOnlyAHeaderIsEmptyAndNoLinesIsNone) {
  const auto header = m_parser.parseServiceList("PID\tStatus\tLabel\n", {});
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->empty());
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(m_parser.parseServiceList("\n\r\n", {}), std::nullopt);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"The content does not contain any lines."}));
}

TEST_F(ServiceText, DirectoryListingIds) {
  const std::string listing =
      "_spotlight        89\n"
      "root              0\n"
      "nobody            -2\n"
      "alice 501\n"
      "x\n"
      "a b c\n"
      "bob               4294967295\n"
      "big               4294967296\n";
  EXPECT_EQ(m_parser.parseUids(listing), (std::vector<uint32_t>{89, 0, 501, 4294967295u}));
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Failed to parse the line x",
                                                "Failed to parse the line a b c"}));
}

TEST_F(ServiceText, TheProgramOfOneJob) {
  telemetry::testing::TestRoot root;
  const std::string target = root.Path() + "/real";
  telemetry::testing::WriteFile(target, "");
  const std::string link = root.Path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"plain", "{\n\t\"Label\" = \"a\";\n\t\"Program\" = \"/usr/libexec/a\";\n};\n",
       "/usr/libexec/a"},
      {"a link is resolved", "\t\"Program\" = \"" + link + "\";\n", target},
      {"the first line wins", "\"Program\" = \"/first\";\n\"Program\" = \"/second\";\n", "/first"},
      {"only arguments", "\t\"ProgramArguments\" = (\n\t\t\"/usr/bin/secret-tool\";\n\t);\n",
       std::nullopt},
      {"a value with an equals sign", "\"Program\" = \"/a=b\";\n\"Program\" = \"/c\";\n", "/c"},
      {"too short", "\"Program\"=x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_parser.parseServiceProgram(c.listing, "com.example.job"), c.program);
  }
  // A failure names the job, never what its listing holds.
  for (const std::string& line : Logged()) {
    EXPECT_THAT(line, HasSubstr("com.example.job"));
    EXPECT_THAT(line, Not(HasSubstr("secret-tool")));
  }
}

TEST(ServiceCacheForm, EncodedServicesReadBackAndBadFormsAreRefused) {
  const std::vector<ServiceInfo> services = {{"com.a", "/bin/a", "root"},
                                             {"com.a", "/bin/a", "alice"},
                                             {"com.ü", "/Applications/Ä.app/x", "bob"}};
  const std::string bytes = Pelmora::encodeServices(services);
  ASSERT_EQ(bytes.substr(0, 8), "bplist00");
  const auto decoded = Pelmora::decodeServices(bytes);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 3u);
  for (size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ((*decoded)[i].service, services[i].service);
    EXPECT_EQ((*decoded)[i].program, services[i].program);
    EXPECT_EQ((*decoded)[i].user, services[i].user);
  }

  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"XML form", head + "<array><dict><key>service</key><string>s</string><key>program</key>"
                          "<string>p</string><key>user</key><string>u</string></dict></array>"
                          "</plist>",
       true},
      {"a dictionary at the root", head + "<dict/></plist>", false},
      {"an entry without its user",
       head + "<array><dict><key>service</key><string>s</string><key>program</key>"
              "<string>p</string></dict></array></plist>",
       false},
      {"a number for a text", head + "<array><dict><key>service</key><integer>1</integer>"
                                     "<key>program</key><string>p</string><key>user</key>"
                                     "<string>u</string></dict></array></plist>",
       false},
      {"not a property list", "garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pelmora::decodeServices(c.bytes).has_value(), c.accepted);
  }
  // Two entries are one service when label and user agree, whatever the program.
  Pelmora::ServiceIdentity same;
  EXPECT_TRUE(same(ServiceInfo{"a", "/x", "u"}, ServiceInfo{"a", "/y", "u"}));
  EXPECT_EQ(same(ServiceInfo{"a", "/x", "u"}), same(ServiceInfo{"a", "/y", "u"}));
  EXPECT_FALSE(same(ServiceInfo{"a", "/x", "u"}, ServiceInfo{"a", "/x", "v"}));
}

}  // namespace
