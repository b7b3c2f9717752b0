#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testSupport/captureSink.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encoded(unsigned char version, bool request, uint32_t invokeId, TlmOpCode op,
              const std::string& payload) {
  auto coder = TlmProtocol::CreateProtEncoder(version, request, invokeId, op,
                                              static_cast<unsigned>(payload.size()));
  EXPECT_TRUE(coder);
  auto frame = coder->Encode();
  EXPECT_TRUE(frame.has_value());
  Bytes bytes(frame->m_buffer.get(), frame->m_buffer.get() + frame->m_size);
  std::copy(payload.begin(), payload.end(), bytes.begin() + coder->GetHeaderLength());
  return bytes;
}

TEST(TlmProtocolFrame, Version1HeaderIsEightLittleEndianBytes) {
  Bytes bytes = Encoded(1, true, 0x1234, TlmOpCode::TlmSubscribeReq, "abc");
  EXPECT_EQ(bytes, (Bytes{0x11, 0, 11, 0, 0x34, 0x12, 3, 0, 'a', 'b', 'c'}));
  // A response, a negative op code and only the low 16 bits of the invoke id.
  bytes = Encoded(1, false, 0xABCD1234, TlmOpCode::TlmTestOnlyRsp, "");
  EXPECT_EQ(bytes, (Bytes{0x01, 0, 0xFE, 0xFF, 0x34, 0x12, 0, 0}));
}

TEST(TlmProtocolFrame, Version2HeaderIsTwentyLittleEndianBytes) {
  Bytes bytes = Encoded(2, true, 0x01020304, TlmOpCode::TlmOnEventReq, "xy");
  EXPECT_EQ(bytes,
            (Bytes{0x12, 0, 17, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}));
}

TEST(TlmProtocolFrame, DecodeReadsBackWhatEncodeWrote) {
  for (unsigned char version : {1, 2}) {
    Bytes bytes = Encoded(version, true, 77, TlmOpCode::TlmHandShakeReq, "{\"a\":1}");
    auto coder = TlmProtocol::CreateProtEncoder(version, false, 0, TlmOpCode::TlmTestOnlyReq, 0);
    ASSERT_EQ(coder->Decode(bytes.data(), static_cast<unsigned>(bytes.size())), TlmStatus::Success);
    EXPECT_TRUE(coder->m_request);
    EXPECT_EQ(coder->m_invokeId, 77u);
    EXPECT_EQ(coder->m_opCode, TlmOpCode::TlmHandShakeReq);
    EXPECT_EQ(coder->m_payloadLength, 7u);
  }
  // Any non-zero high nibble is the request flag; the reserved bytes are ignored.
  Bytes bytes = Encoded(2, false, 5, TlmOpCode::TlmSubscribeRsp, "");
  bytes[0] = 0x72;
  bytes[1] = 0xEE;
  bytes[10] = 0x55;
  TlmProtocol::ProtEncDecV2 v2;
  ASSERT_EQ(v2.Decode(bytes.data(), static_cast<unsigned>(bytes.size())), TlmStatus::Success);
  EXPECT_TRUE(v2.m_request);
  EXPECT_EQ(v2.m_payloadLength, 0u);
}

TEST(TlmProtocolFrame, BadFramesAreRefusedWithTheirStatus) {
  auto [logger, sink] = std::pair{TlmProtDiag::s_logger, std::make_shared<testing::CaptureSink>()};
  logger->AddSink(sink);
  logger->SetLevel(quelt::log::Level::Trace);

  struct Case {
    const char* what;
    unsigned char version;  // the coder that decodes
    Bytes bytes;
    TlmStatus expected;
    const char* log;  // expected log line, or empty for none
  };
  Bytes v1 = Encoded(1, true, 1, TlmOpCode::TlmSubscribeReq, "abc");
  Bytes v2 = Encoded(2, true, 1, TlmOpCode::TlmSubscribeReq, "abc");
  Bytes v1Long = v1;
  v1Long[6] = 4;  // announces one byte more than there is
  Bytes v2Short = v2;
  v2Short[16] = 2;
  std::vector<Case> cases = {
      {"empty", 1, {}, TlmStatus::InvalidLength, ""},
      {"version 1 coder, nibble 2", 1, v2, TlmStatus::InvalidVersion,
       "Message version should be 1"},
      {"version 2 coder, nibble 0", 2,
       Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       TlmStatus::InvalidVersion, "Message version should be 2"},
      {"version 2 coder, nibble 3", 2, Bytes{0x13, 0, 0, 0}, TlmStatus::InvalidVersion,
       "Message version should be 2"},
      {"five bytes of version 1", 1, Bytes{0x11, 0, 1, 0, 0}, TlmStatus::InvalidLength,
       "Message length 5 smaller than 8(message header size)"},
      {"version 1 length too large", 1, v1Long, TlmStatus::InvalidLength,
       "Message payload 4 + message header size(8 byte) not equal passed buffer size 11"},
      {"version 2 length too small", 2, v2Short, TlmStatus::InvalidLength,
       "Message payload 2 + message header size(20 byte) not equal passed buffer size 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = sink->Lines().size();
    auto coder = TlmProtocol::CreateProtEncoder(c.version, false, 0, TlmOpCode::TlmTestOnlyReq, 0);
    EXPECT_EQ(coder->Decode(c.bytes.empty() ? nullptr : c.bytes.data(),
                            static_cast<unsigned>(c.bytes.size())),
              c.expected);
    auto lines = sink->Texts();
    if (*c.log == '\0') {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.log);
    }
  }
  logger->RemoveSink(sink);
}

TEST(TlmProtocolFrame, Version1RefusesPayloadsItsLengthFieldCannotHold) {
  TlmProtocol::ProtEncDecV1 fits(true, 1, TlmOpCode::TlmOnEventReq, 65535);
  auto frame = fits.Encode();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->m_size, 65535u + 8u);

  TlmProtocol::ProtEncDecV1 tooLong(true, 1, TlmOpCode::TlmOnEventReq, 65536);
  auto refused = tooLong.Encode();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TlmStatus::InvalidLength);

  // Version 2 carries it.
  TlmProtocol::ProtEncDecV2 v2(true, 1, TlmOpCode::TlmOnEventReq, 65536);
  EXPECT_TRUE(v2.Encode().has_value());
}

TEST(TlmProtocolFrame, OnlyVersionsOneAndTwoHaveCoders) {
  EXPECT_EQ(
      TlmProtocol::CreateProtEncoder(1, true, 0, TlmOpCode::TlmHandShakeReq, 0)->GetHeaderLength(),
      8u);
  EXPECT_EQ(
      TlmProtocol::CreateProtEncoder(2, true, 0, TlmOpCode::TlmHandShakeReq, 0)->GetHeaderLength(),
      20u);
  EXPECT_EQ(TlmProtocol::CreateProtEncoder(0, true, 0, TlmOpCode::TlmHandShakeReq, 0), nullptr);
  EXPECT_EQ(TlmProtocol::CreateProtEncoder(3, true, 0, TlmOpCode::TlmHandShakeReq, 0), nullptr);
}

TEST(TlmStreamName, EncodesFieldsWithAnOptionalNumber) {
  auto three = TlmProtocol::EncodeStreamName("forwarder", "fw", "CLIENT", -1);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, "forwarder#fw#CLIENT");
  EXPECT_EQ(*TlmProtocol::EncodeStreamName("control", "app", "ID", 0), "control#app#ID#0");
  EXPECT_EQ(*TlmProtocol::EncodeStreamName("control", "", "ID", 42), "control##ID#42");
}

TEST(TlmStreamName, RefusesFieldsThatHoldTheSeparator) {
  for (auto [type, name, id] : {std::tuple{"forwarder", "a#b", "ID"},
                                {"forwarder", "ab", "I#D"},
                                {"for#warder", "ab", "ID"}}) {
    auto encoded = TlmProtocol::EncodeStreamName(type, name, id, -1);
    ASSERT_FALSE(encoded.has_value()) << name;
    EXPECT_EQ(encoded.error(), TlmStatus::InvalidParam);
  }
}

TEST(TlmStreamName, DecodesTheFirstThreeFields) {
  struct Case {
    const char* name;
    bool ok;
    const char* type;
    const char* field;
    const char* clientId;
  };
  const Case cases[] = {
      {"control#app#ID", true, "control", "app", "ID"},
      {"forwarder#fw#ID#7", true, "forwarder", "fw", "ID"},
      {"forwarder#fw#ID#7#extra", true, "forwarder", "fw", "ID"},
      {"a##c", true, "a", "", "c"},
      {"###", true, "", "", ""},
      {"##", false, "", "", ""},
      {"a#b#", false, "", "", ""},
      {"a#b", false, "", "", ""},
      {"abc", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = TlmProtocol::DecodeStreamName(c.name);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(decoded.error(), TlmStatus::InvalidFormat);
      continue;
    }
    EXPECT_EQ(std::get<0>(*decoded), c.type);
    EXPECT_EQ(std::get<1>(*decoded), c.field);
    EXPECT_EQ(std::get<2>(*decoded), c.clientId);
  }
}

TEST(TlmOpCodeNames, EveryNamedCodePrintsItsNameAndOthersUnknown) {
  EXPECT_EQ(fmt::format("{}", TlmOpCode::TlmTestOnlyReq), "TlmTestOnlyReq");
  EXPECT_EQ(fmt::format("{}", TlmOpCode::TlmQureyForwarderStatus), "TlmQureyForwarderStatus");
  EXPECT_EQ(fmt::format("{}", TlmOpCode::TlmQuorvTvSetConfigRsp), "TlmQuorvTvSetConfigRsp");
  int named = 0;
  for (int value = -40; value <= 80; ++value) {
    std::string name = fmt::format("{}", static_cast<TlmOpCode>(value));
    bool hasName = name != "<unknown>";
    named += hasName ? 1 : 0;
    bool inTable =
        (value >= -3 && value <= 36) && value != -1 && value != 0 && !(value >= 3 && value <= 10);
    EXPECT_EQ(hasName, inTable) << value;
  }
  EXPECT_EQ(named, 2 + 2 + 26);
}

TEST(TlmOpCodeNames, OnlyAwaitedRequestsHaveAResponseCode) {
  const std::pair<TlmOpCode, TlmOpCode> answered[] = {
      {TlmOpCode::TlmHandShakeReq, TlmOpCode::TlmHandShakeRsp},
      {TlmOpCode::TlmSubscribeReq, TlmOpCode::TlmSubscribeRsp},
      {TlmOpCode::TlmSubscribeSpecReq, TlmOpCode::TlmSubscribeSpecRsp},
      {TlmOpCode::TlmUnsubscribeReq, TlmOpCode::TlmUnsubscribeRsp},
      {TlmOpCode::TlmRefreshTokenSet, TlmOpCode::TlmRefreshTokenSetRsp},
      {TlmOpCode::TlmSetAttributeReq, TlmOpCode::TlmSetAttributeRsp},
      {TlmOpCode::TlmToMonitorReq, TlmOpCode::TlmToServiceRsp},
      {TlmOpCode::TlmTvCapabilitiesReq, TlmOpCode::TlmTvCapabilitiesRsp},
      {TlmOpCode::TlmQuorvTvSetConfigReq, TlmOpCode::TlmQuorvTvSetConfigRsp},
  };
  for (auto [request, response] : answered) {
    EXPECT_EQ(ResponseCodeOf(request), response) << fmt::format("{}", request);
  }
  // Not awaited, and in particular 29 must never be answered as 30.
  for (TlmOpCode op : {TlmOpCode::TlmOnEventReq, TlmOpCode::TlmToServiceMessage,
                       TlmOpCode::TlmToMonitorMessage, TlmOpCode::TlmOnMonitorReady,
                       TlmOpCode::TlmQureyForwarderStatus, TlmOpCode::TlmHandShakeRsp}) {
    EXPECT_FALSE(ResponseCodeOf(op).has_value()) << fmt::format("{}", op);
  }
}

}  // namespace
}  // namespace telemetry
