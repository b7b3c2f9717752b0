/*
 * Checks the protobuf wire form of EventEnvelope byte by byte, through a helper that prints
 * serialized bytes as hex text. The tests cover field order, the omission of default values and
 * the refusal of truncated input.
 */
#include <gtest/gtest.h>

#include <string>

#include "protobuf/remoteEvent/eventEnvelope.pb.h"

namespace telemetry {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Iterating as unsigned char keeps bytes of 0x80 and above from becoming negative indexes into
  // kHex; 0x4A gives index 4 and index 10, printed as "4A".
  for (unsigned char b : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

TEST(EventEnvelope, FieldsGoOutInNumberOrderAndReadBack) {
  EventEnvelope envelope;
  envelope.set_trackername("T");
  envelope.set_eventname("E");
  envelope.set_eventtype(1);
  envelope.set_eventdataformat("JSON");
  envelope.set_eventdata("{}");
  std::string bytes;
  ASSERT_TRUE(envelope.SerializeToString(&bytes));
  // The setters run in another order than the output: 0A is field 1 (the event name), 2A is field
  // 5 (the tracker name). Each text carries its length after the tag, as in 1A 04 for "JSON".
  EXPECT_EQ(Hex(bytes), "0A 01 45 10 01 1A 04 4A 53 4F 4E 22 02 7B 7D 2A 01 54");

  EventEnvelope back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.trackername(), "T");
  EXPECT_EQ(back.eventname(), "E");
  EXPECT_EQ(back.eventtype(), 1);
  EXPECT_EQ(back.eventdataformat(), "JSON");
  EXPECT_EQ(back.eventdata(), "{}");
}

TEST(EventEnvelope, EmptyFieldsAndTypeZeroAreNotWritten) {
  EventEnvelope marker;
  marker.set_trackername("T");
  marker.set_eventtype(101);
  marker.set_eventdataformat("JSON");
  std::string bytes;
  ASSERT_TRUE(marker.SerializeToString(&bytes));
  EXPECT_EQ(Hex(bytes), "10 65 1A 04 4A 53 4F 4E 2A 01 54");

  EventEnvelope zero;
  zero.set_trackername("T");
  ASSERT_TRUE(zero.SerializeToString(&bytes));
  // The unset type takes no bytes, so reading back yields the default 0.
  EXPECT_EQ(Hex(bytes), "2A 01 54");
  EventEnvelope back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.eventtype(), 0);
}

TEST(EventEnvelope, PayloadCutShortDoesNotParse) {
  EventEnvelope envelope;
  envelope.set_eventname("Application Start");
  envelope.set_eventdata(R"({"name":"some application"})");
  std::string bytes;
  ASSERT_TRUE(envelope.SerializeToString(&bytes));
  EventEnvelope back;
  // Field 4 comes last and announces 27 bytes of data; cutting five leaves 22, so the parser runs
  // out of input.
  EXPECT_FALSE(back.ParseFromString(bytes.substr(0, bytes.size() - 5)));
  EXPECT_TRUE(back.ParseFromString(bytes));
}

}  // namespace
}  // namespace telemetry
