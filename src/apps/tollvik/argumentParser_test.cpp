#include "argumentParser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace telemetry {
namespace {

using Strings = std::vector<std::string>;

ArgumentParser SampleParser() {
  ArgumentParser parser("tool", "Does things", "2.1", "");
  parser.AddArgument(Argument({"-flag"}, "A flag", 0, std::any(true)));
  parser.AddArgument(Argument({"-one"}, "One value", 1, std::any(true)));
  parser.AddArgument(Argument({"-two"}, "Two values", 2, std::any(true)));
  return parser;
}

struct ParseCase {
  const char* name;
  Strings arguments;
  ArgumentParserStatus status;
  std::string text;
};

TEST(ArgumentParserTest, ParseStatusesNameTheOffendingElement) {
  const ParseCase cases[] = {
      {"nothing after the program", {"tool"}, ArgumentParserStatus::Success, ""},
      {"all kinds", {"tool", "-two", "a", "b", "-flag", "-one", "x"},
       ArgumentParserStatus::Success, ""},
      {"unknown option", {"tool", "-flag", "-nope"}, ArgumentParserStatus::UnknownArgument,
       "-nope"},
      {"names are case-sensitive", {"tool", "-Flag"}, ArgumentParserStatus::UnknownArgument,
       "-Flag"},
      {"a word after a flag", {"tool", "-flag", "word"}, ArgumentParserStatus::UnknownArgument,
       "word"},
      {"values at the end missing", {"tool", "-one"}, ArgumentParserStatus::TooFewValues, "-one"},
      {"followed by an option", {"tool", "-one", "-flag"}, ArgumentParserStatus::TooFewValues,
       "-one"},
      {"a negative number ends the values", {"tool", "-two", "size", "-5"},
       ArgumentParserStatus::TooFewValues, "-two"},
      {"given twice", {"tool", "-flag", "-one", "x", "-flag"},
       ArgumentParserStatus::DuplicatedArgument, "-flag"},
      {"given twice with values", {"tool", "-one", "x", "-one", "y"},
       ArgumentParserStatus::DuplicatedArgument, "-one"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentParser parser = SampleParser();
    const ArgumentParseResult result = parser.ParseArgs(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
  }
}

TEST(ArgumentParserTest, ValuesAreReadAsTheyWereGiven) {
  ArgumentParser parser = SampleParser();
  ASSERT_EQ(parser.ParseArgs(Strings{"tool", "-one", "", "extra", "more", "-two", "a", "b"}).status,
            ArgumentParserStatus::Success);
  // The empty text is a value, and every value up to the next option is taken.
  EXPECT_EQ(parser.Get<std::string>("-one"), "");
  EXPECT_EQ(parser.GetArgument("-one")->Get<Strings>(), (Strings{"", "extra", "more"}));
  EXPECT_EQ(parser.GetArgument("-two")->Get<Strings>(), (Strings{"a", "b"}));
  // A value of another type reads as none; so does an option that was not given.
  EXPECT_EQ(parser.Get<bool>("-one"), std::nullopt);
  EXPECT_EQ(parser.Get<bool>("-flag"), std::nullopt);
  EXPECT_FALSE(parser.GetArgument("-flag")->IsConsumed());
  EXPECT_EQ(parser.GetArgument("-flag")->Get<Strings>(), std::nullopt);
  EXPECT_EQ(parser.Get<bool>("-unknown"), std::nullopt);
}

TEST(ArgumentParserTest, AFlagCarriesItsDefaultValue) {
  ArgumentParser parser("tool", "", "1", "");
  parser.AddArgument(Argument({"-f", "--force"}, "Force", 0, std::any(42)));
  ASSERT_EQ(parser.ParseArgs(Strings{"tool", "--force"}).status, ArgumentParserStatus::Success);
  EXPECT_EQ(parser.Get<int>("-f"), 42);
  // Both names lead to the one argument, which was given once.
  ArgumentParser twice("tool", "", "1", "");
  twice.AddArgument(Argument({"-f", "--force"}, "Force", 0, std::any(42)));
  EXPECT_EQ(twice.ParseArgs(Strings{"tool", "-f", "--force"}).status,
            ArgumentParserStatus::DuplicatedArgument);
}

TEST(ArgumentParserTest, LookupTriesTheDashedNames) {
  ArgumentParser parser("tool", "", "1", "");
  parser.AddArgument(Argument({"-short"}, "S", 0, std::any(true)));
  parser.AddArgument(Argument({"--long"}, "L", 0, std::any(true)));
  ASSERT_EQ(parser.ParseArgs(Strings{"tool", "-short", "--long"}).status,
            ArgumentParserStatus::Success);
  EXPECT_EQ(parser.Get<bool>("short"), true);
  EXPECT_EQ(parser.Get<bool>("long"), true);
  EXPECT_EQ(parser.GetArgument("-long"), std::nullopt);
  EXPECT_EQ(parser.GetArgument("nothing"), std::nullopt);
}

TEST(ArgumentParserTest, ALaterDeclarationTakesOverTheName) {
  ArgumentParser parser("tool", "", "1", "");
  parser.AddArgument(Argument({"-x"}, "first", 0, std::any(1)));
  parser.AddArgument(Argument({"-x"}, "second", 0, std::any(2)));
  ArgumentParser moved = std::move(parser);
  ASSERT_EQ(moved.ParseArgs(Strings{"tool", "-x"}).status, ArgumentParserStatus::Success);
  EXPECT_EQ(moved.Get<int>("-x"), 2);
  EXPECT_EQ(moved.GetArgument("-x")->Description(), "second");
}

TEST(ArgumentParserTest, ASecondParseFindsEveryOptionDuplicated) {
  ArgumentParser parser = SampleParser();
  ASSERT_EQ(parser.ParseArgs(Strings{"tool", "-flag"}).status, ArgumentParserStatus::Success);
  const ArgumentParseResult again = parser.ParseArgs(Strings{"tool", "-flag"});
  EXPECT_EQ(again.status, ArgumentParserStatus::DuplicatedArgument);
  EXPECT_EQ(again.text, "-flag");
}

TEST(ArgumentParserTest, ParseArgsTakesArgvAsItIs) {
  ArgumentParser parser = SampleParser();
  char program[] = "tool";
  char option[] = "-one";
  char value[] = "v";
  char* argv[] = {program, option, value, nullptr};
  ASSERT_EQ(parser.ParseArgs(3, argv).status, ArgumentParserStatus::Success);
  EXPECT_EQ(parser.Get<std::string>("-one"), "v");
}

TEST(ArgumentParserTest, HelpPadsTheNamesToTheWidestAndKeepsDescriptionsAsTheyAre) {
  ArgumentParser parser("tollvik", "The description", "1.0.0", "");
  parser.AddArgument(Argument({"-help"}, "Help", 0, std::any(true)));
  parser.AddArgument(Argument({"-getLogLevel"}, "Get", 0, std::any(true)));
  parser.AddArgument(Argument({"-setLogLevel"}, "Set\n\tindented", 1, std::any(true)));
  parser.AddArgument(Argument({"-hidden"}, "", 0, std::any(true)));
  parser.AddArgument(Argument({"-resetSessionLogConfiguration"}, "Reset", 1, std::any(true)));
  std::ostringstream out;
  out << parser;
  const std::string pad = "                              ";  // 30 columns
  const auto line = [&pad](const std::string& names, const std::string& text) {
    return names + pad.substr(names.size()) + "\t" + text + "\n";
  };
  EXPECT_EQ(out.str(), "OVERVIEW: tollvik 1.0.0\n"
                       "The description\n\n"
                       "OPTIONS:\n" +
                           line("-help ", "Help") + line("-getLogLevel ", "Get") +
                           line("-setLogLevel ", "Set\n\tindented") +
                           line("-resetSessionLogConfiguration ", "Reset"));
}

TEST(ArgumentParserTest, HelpShowsUsageOnlyWhenThereIsOne) {
  ArgumentParser parser("t", "", "9", "t [options]");
  parser.AddArgument(Argument({"-a", "-b"}, "Both", 0, std::any(true)));
  std::ostringstream out;
  out << parser;
  EXPECT_EQ(out.str(), "OVERVIEW: t 9\nUSAGE:\nt [options]\n\nOPTIONS:\n-a -b \tBoth\n");

  ArgumentParser empty("t", "", "9", "");
  std::ostringstream none;
  none << empty;
  EXPECT_EQ(none.str(), "OVERVIEW: t 9\nOPTIONS:\n");
}

}  // namespace
}  // namespace telemetry
