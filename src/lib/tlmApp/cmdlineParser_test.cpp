#include "tlmApp/cmdlineParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telemetry {
namespace {

// The daemon's two arguments plus an integer, parsed from `tokens` (after the program name).
struct Parsed {
  bool result = false;
  bool help = false;
  quelt::PlatformString folder = "default";
  int32_t number = -1;
  std::string output;
};

Parsed ParseTokens(const std::vector<std::string>& tokens) {
  Parsed parsed;
  CmdlineParser parser("kv7orsk");
  parser.AddArgument({"-h", "-help"}, &parsed.help, "Print usage");
  parser.AddArgument({"-c", "-configDir"}, &parsed.folder, "Directory containing config.ini file");
  parser.AddArgument({"-n"}, &parsed.number, "A number");
  std::vector<const char*> argv = {"kv7orsk"};
  for (const auto& token : tokens) {
    argv.push_back(token.c_str());
  }
  ::testing::internal::CaptureStdout();
  parsed.result = parser.Parse(static_cast<int>(argv.size()), argv.data());
  parsed.output = ::testing::internal::GetCapturedStdout();
  return parsed;
}

TEST(CmdlineParserTest, ReadsValuesFromTheNextTokenOrAfterTheEqualsSign) {
  struct Case {
    std::vector<std::string> tokens;
    bool result;
    bool help;
    const char* folder;
    const char* output;
  };
  const Case cases[] = {
      {{}, true, false, "default", ""},
      {{"-c", "/etc/x"}, true, false, "/etc/x", ""},
      {{"-c=/etc/x"}, true, false, "/etc/x", ""},
      {{"-configDir=/etc/x"}, true, false, "/etc/x", ""},
      // Later occurrences overwrite; a value keeps everything after the first "=".
      {{"-c", "/a", "-c", "/b"}, true, false, "/b", ""},
      {{"-c=/path-with-=-inside"}, true, false, "/path-with-=-inside", ""},
      // A text without its value ends parsing, silently.
      {{"-c"}, false, false, "default", ""},
      {{"-c="}, false, false, "default", ""},
      {{"-c", "-h"}, true, false, "-h", ""},
      // Bools: empty, true and false are consumed, anything else is left as a token.
      {{"-h"}, true, true, "default", ""},
      {{"-h", "false"}, true, false, "default", ""},
      {{"-h", "true", "-c", "/x"}, true, true, "/x", ""},
      {{"-h", "-c", "/x"}, true, true, "/x", ""},
      {{"-h", "bogus"}, true, true, "default", "Unknown command line argument 'bogus'\n"},
      {{"-h=false"}, true, false, "default", ""},
      {{"-h", "TRUE"}, true, true, "default", "Unknown command line argument 'TRUE'\n"},
      // Unknown names are reported by their name part; parsing goes on.
      {{"-x=1", "-c", "/x"}, true, false, "/x", "Unknown command line argument '-x'\n"},
      {{"-H", "-C", "/x"},
       true,
       false,
       "default",
       "Unknown command line argument '-H'\nUnknown command line argument '-C'\n"
       "Unknown command line argument '/x'\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& token : c.tokens) {
      label += "[" + token + "]";
    }
    SCOPED_TRACE(label);
    Parsed parsed = ParseTokens(c.tokens);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.help, c.help);
    EXPECT_EQ(parsed.folder, c.folder);
    EXPECT_EQ(parsed.output, c.output);
  }
}

TEST(CmdlineParserTest, IntegersReadTheNumberTheValueBeginsWith) {
  struct Case {
    const char* value;
    int32_t number;
  };
  const Case cases[] = {{"42", 42}, {" 7x", 7}, {"-3", -3}, {"x7", 0}, {"12abc", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseTokens({"-n", c.value}).number, c.number);
    EXPECT_EQ(ParseTokens({std::string("-n=") + c.value}).number, c.number);
  }
  EXPECT_FALSE(ParseTokens({"-n"}).result);
}

TEST(CmdlineParserTest, HelpAlignsTheHelpTextsInOneColumn) {
  CmdlineParser parser("kv7orsk");
  bool help = false;
  quelt::PlatformString folder;
  parser.AddArgument({"-h", "-help"}, &help, "Print usage");
  parser.AddArgument({"-c", "-configDir"}, &folder, "Directory containing config.ini file");
  ::testing::internal::CaptureStdout();
  parser.PrintHelp();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Usage:\n"
            "  kv7orsk [OPTION...]\n"
            "\n"
            "Application Options:\n"
            "  -h, -help       Print usage\n"
            "  -c, -configDir  Directory containing config.ini file\n");
}

}  // namespace
}  // namespace telemetry
