// Header coders and stream names: the parts of the protocol that need no stream.
#include <charconv>
#include <cstring>
#include <limits>
#include <new>

#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TlmProtDiag::s_logger =
    quelt::log::CreateLogger("telemetry::TlmProt");

namespace {

void Put16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void Put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

uint16_t Get16(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t Get32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

unsigned char FirstByte(bool request, unsigned char version) {
  return static_cast<unsigned char>((request ? 1 : 0) * 16 + version);
}

// A buffer of header plus payload with the header written; the payload part is the caller's
// to fill.
quelt::expected<TlmProtocol::Frame, TlmStatus> EncodeFrame(const TlmProtocol::ProtEncDec& coder) {
  const unsigned int headerLength = coder.GetHeaderLength();
  if (coder.m_payloadLength > std::numeric_limits<uint32_t>::max() - headerLength) {
    return quelt::unexpected(TlmStatus::InvalidLength);
  }
  // The header first: a length it cannot carry is refused before anything is allocated.
  unsigned char header[TlmProtocol::MSG_HEADER_LEN_V2];
  if (TlmStatus status = coder.EncodeHeader(header); status != TlmStatus::Success) {
    return quelt::unexpected(status);
  }
  uint32_t total = headerLength + coder.m_payloadLength;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[total]);
  if (!buffer) {
    return quelt::unexpected(TlmStatus::OutOfMemory);
  }
  std::memcpy(buffer.get(), header, headerLength);
  return TlmProtocol::Frame{std::move(buffer), total};
}

// The checks both versions share: steps 1 to 3 of decoding.
TlmStatus CheckHeader(const unsigned char* buffer, unsigned int size, unsigned char version,
                      unsigned int headerLength) {
  if (size == 0 || buffer == nullptr) {
    return TlmStatus::InvalidLength;
  }
  if ((buffer[0] & 0x0F) != version) {
    QUELT_LOG_ERROR(TlmProtDiag::s_logger, "Message version should be {}", version);
    return TlmStatus::InvalidVersion;
  }
  if (size < headerLength) {
    QUELT_LOG_ERROR(TlmProtDiag::s_logger, "Message length {} smaller than {}(message header size)",
                    size, headerLength);
    return TlmStatus::InvalidLength;
  }
  return TlmStatus::Success;
}

}  // namespace

TlmStatus TlmProtocol::ProtEncDecV1::Decode(const unsigned char* buffer, unsigned int size) {
  if (TlmStatus status = CheckHeader(buffer, size, 1, MSG_HEADER_LEN_V1);
      status != TlmStatus::Success) {
    return status;
  }
  m_request = (buffer[0] & 0xF0) != 0;
  m_opCode = static_cast<TlmOpCode>(static_cast<int16_t>(Get16(buffer + 2)));
  m_invokeId = Get16(buffer + 4);
  m_payloadLength = Get16(buffer + 6);
  if (m_payloadLength != size - MSG_HEADER_LEN_V1) {
    QUELT_LOG_ERROR(
        TlmProtDiag::s_logger,
        "Message payload {} + message header size(8 byte) not equal passed buffer size {}",
        m_payloadLength, size);
    return TlmStatus::InvalidLength;
  }
  return TlmStatus::Success;
}

TlmStatus TlmProtocol::ProtEncDecV1::EncodeHeader(unsigned char* header) const {
  // The length field has 16 bits; a longer payload would go out with a length that cuts it.
  if (m_payloadLength > std::numeric_limits<uint16_t>::max()) {
    return TlmStatus::InvalidLength;
  }
  std::memset(header, 0, MSG_HEADER_LEN_V1);
  header[0] = FirstByte(m_request, 1);
  Put16(header + 2, static_cast<uint16_t>(static_cast<int16_t>(m_opCode)));
  Put16(header + 4, static_cast<uint16_t>(m_invokeId));
  Put16(header + 6, static_cast<uint16_t>(m_payloadLength));
  return TlmStatus::Success;
}

quelt::expected<TlmProtocol::Frame, TlmStatus> TlmProtocol::ProtEncDecV1::Encode() const {
  return EncodeFrame(*this);
}

TlmStatus TlmProtocol::ProtEncDecV2::Decode(const unsigned char* buffer, unsigned int size) {
  if (TlmStatus status = CheckHeader(buffer, size, 2, MSG_HEADER_LEN_V2);
      status != TlmStatus::Success) {
    return status;
  }
  m_request = (buffer[0] & 0xF0) != 0;
  m_opCode = static_cast<TlmOpCode>(static_cast<int16_t>(Get16(buffer + 2)));
  m_invokeId = Get32(buffer + 4);
  m_payloadLength = Get32(buffer + 16);
  if (m_payloadLength != size - MSG_HEADER_LEN_V2) {
    QUELT_LOG_ERROR(
        TlmProtDiag::s_logger,
        "Message payload {} + message header size(20 byte) not equal passed buffer size {}",
        m_payloadLength, size);
    return TlmStatus::InvalidLength;
  }
  return TlmStatus::Success;
}

TlmStatus TlmProtocol::ProtEncDecV2::EncodeHeader(unsigned char* header) const {
  std::memset(header, 0, MSG_HEADER_LEN_V2);
  header[0] = FirstByte(m_request, 2);
  Put16(header + 2, static_cast<uint16_t>(static_cast<int16_t>(m_opCode)));
  Put32(header + 4, m_invokeId);
  Put32(header + 16, m_payloadLength);
  return TlmStatus::Success;
}

quelt::expected<TlmProtocol::Frame, TlmStatus> TlmProtocol::ProtEncDecV2::Encode() const {
  return EncodeFrame(*this);
}

std::unique_ptr<TlmProtocol::ProtEncDec> TlmProtocol::CreateProtEncoder(
    unsigned char version, bool request, unsigned int invokeId, TlmOpCode op, unsigned int size) {
  switch (version) {
    case 1:
      return std::make_unique<ProtEncDecV1>(request, invokeId, op, size);
    case 2:
      return std::make_unique<ProtEncDecV2>(request, invokeId, op, size);
    default:
      return nullptr;
  }
}

quelt::expected<quelt::PlatformString, TlmStatus> TlmProtocol::EncodeStreamName(
    const quelt::PlatformString& type, const quelt::PlatformString& name,
    const quelt::PlatformString& clientId, int number) {
  for (const quelt::PlatformString* field : {&type, &name, &clientId}) {
    if (field->find('#') != std::string::npos) {
      return quelt::unexpected(TlmStatus::InvalidParam);
    }
  }
  quelt::PlatformString text;
  text.reserve(type.size() + name.size() + clientId.size() + 16);
  text += type;
  text += '#';
  text += name;
  text += '#';
  text += clientId;
  if (number >= 0) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), number);
    (void)ec;
    text += '#';
    text.append(digits, end);
  }
  return text;
}

quelt::expected<std::tuple<quelt::PlatformString, quelt::PlatformString, quelt::PlatformString>,
                TlmStatus>
TlmProtocol::DecodeStreamName(const quelt::PlatformString& name) {
  // Fields: every run before a separator (also an empty one), then the rest behind the last
  // separator when it is not empty. Only the first three matter.
  quelt::PlatformString fields[3];
  size_t count = 0;
  size_t start = 0;
  while (count < 3) {
    size_t separator = name.find('#', start);
    if (separator == std::string::npos) {
      // A text without any separator is one field, even when empty.
      if (start < name.size() || start == 0) {
        fields[count++] = quelt::PlatformString(name.substr(start));
      }
      break;
    }
    fields[count++] = quelt::PlatformString(name.substr(start, separator - start));
    start = separator + 1;
  }
  if (count < 3) {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  return std::make_tuple(std::move(fields[0]), std::move(fields[1]), std::move(fields[2]));
}

}  // namespace telemetry
