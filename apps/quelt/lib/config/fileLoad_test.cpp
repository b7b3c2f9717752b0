/*
 * Checks the TOML, JSON and property-list loaders against documents held in the tests and against
 * files in a temporary folder. Each accepted document is compared with a full list of expected
 * keys and values through ExpectValues, and skipped parts through the warning texts. Rejected
 * documents go through Rejection, which checks the form of the error and returns its one message.
 * The property-list tests run under a fixed locale and feed the same content as XML and as binary.
 */
#include "config/fileLoad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/jsonLoad.h"
#include "config/plistLoad.h"
#include "config/testFolder.h"
#include "config/tomlLoad.h"

namespace quelt::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Expected = std::vector<std::pair<std::string, Value>>;

// Every entry of `result` with its exact spelling and typed value, nothing
// more.
void ExpectValues(const FileLoadResult& result, const Expected& expected) {
  // Equal sizes, together with a hit for each expected key below, rule out surplus entries.
  EXPECT_EQ(result.values.size(), expected.size());
  for (const auto& [text, value] : expected) {
    // Keys compare without case, so this lookup would also find "Title" for "title". That is why
    // the spelling gets a check of its own.
    auto found = result.values.find(Key(text));
    if (found == result.values.end()) {
      ADD_FAILURE() << "missing key " << text;
      continue;
    }
    EXPECT_EQ(found->first.GetText(), text) << "spelling of " << text;
    // The type is compared separately, so a 5 held as uint64 where int64 is expected fails here,
    // whatever == makes of the two.
    EXPECT_EQ(found->second.GetType(), value.GetType()) << text;
    EXPECT_EQ(found->second, value) << text << " holds " << found->second.AsText();
    // Loaded values carry no source storage, and this is the name such a value reports.
    EXPECT_EQ(found->second.GetSourceName(), "<unknown>");
  }
}

std::vector<std::string> Texts(const FileLoadMessages& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    texts.push_back(message.text);
  }
  return texts;
}

// The one message of a rejected document.
std::string Rejection(const FileLoadOutcome& outcome) {
  // EXPECT is used because ASSERT macros need a function that returns void. The early return then
  // keeps error() from being called on a successful outcome. Tests also stream this function into
  // ASSERT_TRUE(has_value()), where it is evaluated only if that assertion fails.
  EXPECT_FALSE(outcome.has_value());
  if (outcome.has_value()) {
    return {};
  }
  EXPECT_EQ(outcome.error().code.value(), 0);
  EXPECT_EQ(outcome.error().code.category(), std::system_category());
  EXPECT_EQ(outcome.error().messages.size(), 1u);
  return outcome.error().messages.empty() ? std::string()
                                          : std::string(outcome.error().messages[0].text);
}

Value Strings(std::initializer_list<const char*> texts) {
  Array elements;
  for (const char* text : texts) {
    elements.emplace_back(text);
  }
  return Value(std::move(elements));
}

// ---- TOML -------------------------------------------------------------------

TEST(TomlLoadTest, MapsEveryKindOntoSlashKeys) {
  // The document has each kind of TOML value, tables written inline, with a header and with a
  // dotted header, and an array of tables. Its two [[item]] sections form a single array, so
  // skipping it gives one warning, not two.
  auto outcome = LoadTomlData(R"(
title = "demo"
count = 5
negative = -7
ratio = 0.5
on = true
when = 1979-05-27
early = 0099-01-02
at = 07:32:00
stamp = 1979-05-27T07:32:00Z
offset = 1979-05-27T00:32:00-07:00
local = 1979-05-27T07:32:00.5
list = [1, 2, 3]
nested = [["a", "b"], ["c"]]
inline = { a = 1, b = { c = "d" } }
"x/y" = "slash"

[server]
port = 8080
name = "x"

[a.b]
c = 1

[[item]]
x = 1
[[item]]
x = 2
)");
  ASSERT_TRUE(outcome.has_value()) << Rejection(outcome);
  // Tables appear twice over: "server" holds the marker Key("server"), and its members follow
  // under "server/". The header [a.b] yields markers for both "a" and "a/b", though "a" has no
  // header of its own. The quoted name "x/y" only adds a segment, so no "x" entry arises. Dates
  // and times become text: the year 0099 keeps its zeros, and the offset -07:00 is not converted
  // to UTC.
  ExpectValues(*outcome, {
                             {"title", Value("demo")},
                             {"count", Value(std::int64_t{5})},
                             {"negative", Value(std::int64_t{-7})},
                             {"ratio", Value(0.5)},
                             {"on", Value(true)},
                             {"when", Value("1979-05-27")},
                             {"early", Value("0099-01-02")},
                             {"at", Value("07:32:00")},
                             {"stamp", Value("1979-05-27T07:32:00Z")},
                             {"offset", Value("1979-05-27T00:32:00-07:00")},
                             {"local", Value("1979-05-27T07:32:00.5")},
                             {"list", Value(Array{Value(std::int64_t{1}), Value(std::int64_t{2}),
                                                  Value(std::int64_t{3})})},
                             {"nested", Value(Array{Strings({"a", "b"}), Strings({"c"})})},
                             {"inline", Value(Key("inline"))},
                             {"inline/a", Value(std::int64_t{1})},
                             {"inline/b", Value(Key("b"))},
                             {"inline/b/c", Value("d")},
                             {"x/y", Value("slash")},
                             {"server", Value(Key("server"))},
                             {"server/port", Value(std::int64_t{8080})},
                             {"server/name", Value("x")},
                             {"a", Value(Key("a"))},
                             {"a/b", Value(Key("b"))},
                             {"a/b/c", Value(std::int64_t{1})},
                         });
  // The array of tables is skipped, the rest loads.
  EXPECT_THAT(Texts(outcome->warnings), ElementsAre("Failed to convert value for key item"));
}

// Empty text is a valid TOML document with an empty root table, whereas the JSON and property-list
// loaders reject it.
TEST(TomlLoadTest, EmptyDocumentLoadsNothing) {
  auto outcome = LoadTomlData("");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(outcome->values, IsEmpty());
  EXPECT_THAT(outcome->warnings, IsEmpty());
}

TEST(TomlLoadTest, SyntaxErrorGivesTheParsersDescription) {
  EXPECT_EQ(Rejection(LoadTomlData("a = ")),
            "Error while parsing key-value pair: encountered end-of-file");
  // A repeated key is an error of the parser, not a replacement as for equal keys met while
  // mapping. Only the quoted key name is required in the message, not its full wording.
  EXPECT_THAT(Rejection(LoadTomlData("a = 1\na = 2\n")), ::testing::HasSubstr("'a'"));
}

// ---- JSON -------------------------------------------------------------------

TEST(JsonLoadTest, MapsEveryKindOntoSlashKeys) {
  // "bad" is an array with an object inside. Such an array cannot be converted to a value, so it
  // is skipped whole and its inner key "a" leaves no entry.
  auto outcome = LoadJsonData(R"({
    "s": "text", "n": null, "u": 5, "i": -5, "d": 5.0, "b": false,
    "arr": [1, -1, "x", null, [true]],
    "obj": {"x": {"y": 1}, "e": {}},
    "bad": [{"a": 1}],
    "p/q": 2,
    "A": 1, "a": 2
  })");
  ASSERT_TRUE(outcome.has_value()) << Rejection(outcome);
  // The sign picks the integer type: 5 becomes uint64 and -5 int64, also inside "arr", while 5.0
  // stays a double. A null is kept as an empty Value instead of being dropped, and the empty
  // object "e" leaves just its marker.
  ExpectValues(*outcome, {
                             {"s", Value("text")},
                             {"n", Value()},
                             {"u", Value(std::uint64_t{5})},
                             {"i", Value(std::int64_t{-5})},
                             {"d", Value(5.0)},
                             {"b", Value(false)},
                             {"arr", Value(Array{Value(std::uint64_t{1}), Value(std::int64_t{-1}),
                                                 Value("x"), Value(), Value(Array{Value(true)})})},
                             {"obj", Value(Key("obj"))},
                             {"obj/x", Value(Key("x"))},
                             {"obj/x/y", Value(std::uint64_t{1})},
                             {"obj/e", Value(Key("e"))},
                             {"p/q", Value(std::uint64_t{2})},
                             // "A" sorts first; "a" replaces its value, the spelling stays.
                             {"A", Value(std::uint64_t{2})},
                         });
  EXPECT_THAT(Texts(outcome->warnings), ElementsAre("Failed to convert value for key bad"));
}

TEST(JsonLoadTest, RejectsDocumentsThatAreNotOneObject) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // a prefix of the one message
  };
  // The first two cases are valid JSON with the wrong kind of root; the others fail inside the
  // parser. The number 1e400 raises a different kind of exception than bad syntax, and it too must
  // end as a rejection instead of reaching the caller.
  const Case cases[] = {
      {"array root", "[1, 2]", "Document root is not a valid JSON Object"},
      {"number root", "5", "Document root is not a valid JSON Object"},
      {"empty", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input"},
      {"comment", "{/* no */}", "[json.exception.parse_error.101] parse error at line 1, column 2"},
      {"number beyond a double", R"({"a": 1e400})",
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"truncated", R"({"a": )", "[json.exception.parse_error.101] parse error at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing a prefix leaves the parser free in how it words the rest of its explanation.
    EXPECT_THAT(Rejection(LoadJsonData(c.text)), ::testing::StartsWith(c.message));
  }
}

TEST(JsonLoadTest, SkipsValuesNestedTooDeep) {
  // One level more than allowed: 257 nested arrays against a limit of 256.
  const std::size_t depth = kMaxLoadNesting + 1;
  std::string arrays =
      R"({"keep": 1, "deep": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto outcome = LoadJsonData(arrays);
  ASSERT_TRUE(outcome.has_value());
  // The array is dropped as a whole, not cut at the limit, so "deep" has no entry at all while its
  // neighbour "keep" loads.
  ExpectValues(*outcome, {{"keep", Value(std::uint64_t{1})}});
  EXPECT_THAT(Texts(outcome->warnings), ElementsAre("Failed to convert value for key deep"));

  // Objects: the root and the levels up to the limit load, the one below is
  // skipped.
  std::string objects;
  // This opens 258 objects. The outermost is the root, which leaves 257 nested ones, one more than
  // the limit.
  for (std::size_t i = 0; i < kMaxLoadNesting + 2; ++i) {
    objects += R"({"o": )";
  }
  objects += "1" + std::string(kMaxLoadNesting + 2, '}');
  outcome = LoadJsonData(objects);
  ASSERT_TRUE(outcome.has_value());
  // Levels 1 to 256 leave one marker each, which makes 256 entries. The object at level 257 is
  // skipped together with the number 1 inside it, and gives the single warning.
  EXPECT_EQ(outcome->values.size(), kMaxLoadNesting);
  ASSERT_EQ(outcome->warnings.size(), 1u);
  EXPECT_THAT(outcome->warnings[0].text,
              ::testing::StartsWith("Failed to convert value for key o/o/"));
}

// ---- Property lists ----------------------------------------------------------

constexpr const char* kPlistXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Name</key><string>vasq</string>
  <key>Count</key><integer>-3</integer>
  <key>Ratio</key><real>2.5</real>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>When</key><date>2006-01-02T15:04:05Z</date>
  <key>Blob</key><data>AAEC</data>
  <key>List</key><array><integer>1</integer><string>x</string><false/></array>
  <key>Policy</key><dict><key>Sites</key><dict><key>Allowed</key><true/></dict></dict>
  <key></key><string>lost</string>
  <key>Bad</key><array><dict/></array>
  <key>a/b</key><integer>1</integer>
</dict>
</plist>
)";

// One list serves the XML text, its binary form and both kinds of file, so a difference between
// the formats fails a test.
const Expected& PlistGolden() {
  static const Expected golden = {
      {"Name", Value("vasq")},
      {"Count", Value(std::int64_t{-3})},
      {"Ratio", Value(2.5)},
      {"On", Value(true)},
      {"Off", Value(false)},
      {"When", Value("01/02/06, 15:04:05")},
      {"Blob", Value(Binary{0, 1, 2})},
      {"List", Value(Array{Value(std::int64_t{1}), Value("x"), Value(false)})},
      {"Policy", Value(Key("Policy"))},
      {"Policy/Sites", Value(Key("Sites"))},
      {"Policy/Sites/Allowed", Value(true)},
      {"a/b", Value(std::int64_t{1})},
  };
  return golden;
}

// Dictionaries have no order: compare the warnings as a set.
void ExpectPlistWarnings(const FileLoadResult& result) {
  EXPECT_THAT(Texts(result.warnings),
              ::testing::UnorderedElementsAre("Key is not valid utf-8",
                                              "Failed to convert value for key Bad"));
}

// GoogleTest builds a new fixture object for each test, so m_saved holds the setting found just
// before that test.
class PlistLoadTest : public ::testing::Test {
 protected:
  // Dates are shown in the current locale; make it a known one.
  void SetUp() override {
    const char* saved = std::getenv("LC_ALL");
    // The text is copied because setenv may invalidate the pointer from getenv. An unset variable
    // is stored as nullopt, apart from an empty one, so that TearDown can remove it again instead
    // of setting it to "".
    m_saved = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    if (m_saved) {
      ::setenv("LC_ALL", m_saved->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
  }

  // Converts an XML property list to the binary format by parsing it and writing it out again, so
  // both inputs of a test describe the same content. Inside the fixture this name hides the value
  // type Binary that PlistGolden uses.
  static std::string Binary(const std::string& xml) {
    CFDataRef xmlData = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()),
                                     static_cast<CFIndex>(xml.size()));
    CFPropertyListRef list =
        CFPropertyListCreateWithData(nullptr, xmlData, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(xmlData);
    // CFRelease must not be given a null reference, so a failed parse returns before the list is
    // used. xmlData has already been released at this point, so nothing is left to free.
    if (list == nullptr) {
      ADD_FAILURE() << "the XML does not parse";
      return {};
    }
    CFDataRef binary =
        CFPropertyListCreateData(nullptr, list, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    CFRelease(list);
    // The length is passed explicitly because binary data may contain zero bytes. The copy must be
    // made before the release below, which gives up the buffer it reads from.
    std::string bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(binary)),
                      static_cast<std::size_t>(CFDataGetLength(binary)));
    CFRelease(binary);
    return bytes;
  }

 private:
  std::optional<std::string> m_saved;
};

TEST_F(PlistLoadTest, MapsXmlAndBinaryListsAlike) {
  const std::string binary = Binary(kPlistXml);
  // Makes sure the second input really is binary, since otherwise the loop would test XML twice.
  // rfind with position 0 matches only at the start of the text.
  ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
  for (const std::string& text : {std::string(kPlistXml), binary}) {
    // The first eight characters name the round in a failure: "<?xml ve" or "bplist00".
    SCOPED_TRACE(text.substr(0, 8));
    auto outcome = LoadPlistData(text);
    ASSERT_TRUE(outcome.has_value()) << Rejection(outcome);
    ExpectValues(*outcome, PlistGolden());
    ExpectPlistWarnings(*outcome);
  }
}

TEST_F(PlistLoadTest, ReadsListFiles) {
  testing::TestFolder folder;
  for (const std::string& text : {std::string(kPlistXml), Binary(kPlistXml)}) {
    // Both formats are written under the same file name, so the loader has to tell them apart by
    // content.
    auto outcome = LoadPlistFile(folder.Write("settings.plist", text));
    ASSERT_TRUE(outcome.has_value()) << Rejection(outcome);
    ExpectValues(*outcome, PlistGolden());
    ExpectPlistWarnings(*outcome);
  }
}

TEST_F(PlistLoadTest, RejectsWhatIsNotOneDictionary) {
  // This list parses but its root is an array, so its message differs from that of text the parser
  // refuses.
  EXPECT_EQ(Rejection(LoadPlistData(R"(<plist version="1.0"><array><true/></array></plist>)")),
            "Document root is not a valid Plist Object");
  EXPECT_EQ(Rejection(LoadPlistData("not a list")), "CFPropertyListCreateWithData failed");
  EXPECT_EQ(Rejection(LoadPlistData("")), "CFPropertyListCreateWithData failed");
  testing::TestFolder folder;
  // The file itself opens, so its broken content must be reported as a rejection with a message
  // and not as a failure to open.
  EXPECT_EQ(Rejection(LoadPlistFile(folder.Write("broken.plist", "<plist><dict>"))),
            "CFPropertyListCreateWithData failed");
}

TEST(CFStringTextTest, GivesUtf8TextOrNothing) {
  EXPECT_EQ(macos::GetStringFromCFString(nullptr), "");
  // The text has four characters but six bytes in UTF-8, as the last two characters take two bytes
  // each. A conversion that took the character count for the byte count would cut it.
  CFStringRef text =
      CFStringCreateWithCString(nullptr, "gr\xC3\xBC\xC3\x9F", kCFStringEncodingUTF8);
  EXPECT_EQ(macos::GetStringFromCFString(text), "gr\xC3\xBC\xC3\x9F");
  CFRelease(text);
}

// ---- Opening files -----------------------------------------------------------

TEST(FileLoadTest, FilesThatCannotBeOpenedFailWithCode17AndNoMessage) {
  testing::TestFolder folder;
  std::filesystem::create_directory(folder / "folder");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  using Loader = FileLoadOutcome (*)(const std::filesystem::path&);
  // The three loaders share one signature, so each of them is run against each unusable path.
  for (Loader load : {&LoadJsonFile, &LoadTomlFile, &LoadPlistFile}) {
    // A FIFO would block a plain open until a writer came.
    for (const char* name : {"missing", "folder", "fifo", "missing-folder/file"}) {
      SCOPED_TRACE(name);
      auto outcome = load(folder / name);
      ASSERT_FALSE(outcome.has_value());
      // The four paths fail for different reasons, yet all give the same code, so a caller cannot
      // learn the cause from it.
      EXPECT_EQ(outcome.error().code, std::error_code(17, std::generic_category()));
      EXPECT_THAT(outcome.error().messages, IsEmpty());
    }
  }
}

TEST(FileLoadTest, FilesLoadLikeTheirText) {
  testing::TestFolder folder;
  // The ".ini" ending plays no part in choosing the format; the loader that is called decides it.
  auto toml = LoadTomlFile(folder.Write("config.ini", "[Log]\nLevel = \"debug\"\n"));
  ASSERT_TRUE(toml.has_value());
  ExpectValues(*toml, {{"Log", Value(Key("Log"))}, {"Log/Level", Value("debug")}});

  auto json = LoadJsonFile(folder.Write("config.json", R"({"db": {"path": "/x"}})"));
  ASSERT_TRUE(json.has_value());
  ExpectValues(*json, {{"db", Value(Key("db"))}, {"db/path", Value("/x")}});

  EXPECT_THAT(Rejection(LoadTomlFile(folder.Write("bad.ini", "[Log\n"))),
              ::testing::Not(IsEmpty()));
}

TEST(FileLoadTest, AFileBeyondTheSizeLimitIsRejectedWholeWithOneMessage) {
  testing::TestFolder folder;
  // Small keys, many of them: a limit on bytes is a limit on what mapping it would cost.
  std::string toml;
  std::string json = "{";
  // The loop ends once the TOML text is past the limit. The JSON text is then past it too, since
  // each of its members is one byte longer: `"k0": 1,` has 8 bytes, `k0 = 1` with its newline 7.
  for (int i = 0; toml.size() <= kMaxConfigFileSize; ++i) {
    toml += "k" + std::to_string(i) + " = 1\n";
    json += "\"k" + std::to_string(i) + "\": 1,";
  }
  // A last member without a comma keeps the JSON valid, so size is the only ground for refusing
  // it.
  json += "\"last\": 1}";
  const std::string expected = "The file is larger than " + std::to_string(kMaxConfigFileSize) +
                               " bytes, the limit of a configuration file";
  EXPECT_EQ(Rejection(LoadTomlFile(folder.Write("big.ini", toml))), expected);
  EXPECT_EQ(Rejection(LoadJsonFile(folder.Write("big.json", json))), expected);
  // At the limit itself it still loads.
  std::string fits = "k = \"" + std::string(kMaxConfigFileSize - 7, 'x') + "\"\n";
  // The 7 bytes around the value are `k = "` (5), the closing quote and the newline. This check
  // fails if that sum no longer matches the text above.
  ASSERT_EQ(fits.size(), kMaxConfigFileSize);
  EXPECT_TRUE(LoadTomlFile(folder.Write("fits.ini", fits)).has_value());
}

}  // namespace
}  // namespace quelt::config
