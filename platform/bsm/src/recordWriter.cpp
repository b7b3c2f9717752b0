#include <bsm/libbsm.h>

#include <cstdint>

#include "bsm/Control.h"

namespace platform::bsm::control {

namespace {

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

void PutText(std::string& out, std::string_view text) {
  Put(out, text.size() + 1, 2);
  out.append(text);
  out.push_back('\0');
}

void PutStrings(std::string& out, uint8_t id, const std::vector<std::string>& strings) {
  out.push_back(static_cast<char>(id));
  Put(out, strings.size(), 4);
  for (const std::string& s : strings) {
    out.append(s);
    out.push_back('\0');
  }
}

constexpr size_t kSizeOffset = 1;

}  // namespace

RecordWriter::RecordWriter(au_event_t event, uint8_t headerId, au_emod_t modifier)
    : RecordWriter(event, headerId, modifier, timespec{1700000000, 250'000'000}) {}

RecordWriter::RecordWriter(au_event_t event, uint8_t headerId, au_emod_t modifier,
                           struct timespec time) {
  const bool extended = headerId == AUT_HEADER32_EX || headerId == AUT_HEADER64_EX;
  const bool wide = headerId == AUT_HEADER64 || headerId == AUT_HEADER64_EX;
  m_bytes.push_back(static_cast<char>(headerId));
  Put(m_bytes, 0, 4);  // the size, filled in by Complete
  Put(m_bytes, 11, 1);  // version
  Put(m_bytes, event, 2);
  Put(m_bytes, modifier, 2);
  if (extended) {
    Put(m_bytes, AU_IPv4, 4);
    Put(m_bytes, 0x7f000001, 4);
  }
  Put(m_bytes, static_cast<uint64_t>(time.tv_sec), wide ? 8 : 4);
  Put(m_bytes, static_cast<uint64_t>(time.tv_nsec / 1'000'000), wide ? 8 : 4);  // milliseconds
}

RecordWriter& RecordWriter::WithSubject(const Subject& ids, uint8_t tokenId) {
  m_bytes.push_back(static_cast<char>(tokenId));
  for (uint32_t id : {ids.auid, ids.euid, ids.egid, ids.ruid, ids.rgid, ids.pid, ids.sid}) {
    Put(m_bytes, id, 4);
  }
  const bool wide = tokenId == AUT_SUBJECT64 || tokenId == AUT_SUBJECT64_EX ||
                    tokenId == AUT_PROCESS64 || tokenId == AUT_PROCESS64_EX;
  const bool extended = tokenId == AUT_SUBJECT32_EX || tokenId == AUT_SUBJECT64_EX ||
                        tokenId == AUT_PROCESS32_EX || tokenId == AUT_PROCESS64_EX;
  Put(m_bytes, 0, wide ? 8 : 4);  // terminal port
  if (extended) {
    Put(m_bytes, AU_IPv4, 4);
  }
  Put(m_bytes, 0, 4);  // terminal address
  return *this;
}

RecordWriter& RecordWriter::WithArg32(uint8_t number, uint32_t value, std::string_view text) {
  m_bytes.push_back(static_cast<char>(AUT_ARG32));
  Put(m_bytes, number, 1);
  Put(m_bytes, value, 4);
  PutText(m_bytes, text);
  return *this;
}

RecordWriter& RecordWriter::WithArg64(uint8_t number, uint64_t value, std::string_view text) {
  m_bytes.push_back(static_cast<char>(AUT_ARG64));
  Put(m_bytes, number, 1);
  Put(m_bytes, value, 8);
  PutText(m_bytes, text);
  return *this;
}

RecordWriter& RecordWriter::WithPath(std::string_view path) {
  m_bytes.push_back(static_cast<char>(AUT_PATH));
  PutText(m_bytes, path);
  return *this;
}

RecordWriter& RecordWriter::WithExecArgs(const std::vector<std::string>& arguments) {
  PutStrings(m_bytes, AUT_EXEC_ARGS, arguments);
  return *this;
}

RecordWriter& RecordWriter::WithExecEnv(const std::vector<std::string>& variables) {
  PutStrings(m_bytes, AUT_EXEC_ENV, variables);
  return *this;
}

RecordWriter& RecordWriter::WithAttr32(uint32_t mode, uint32_t uid, uint32_t gid) {
  m_bytes.push_back(static_cast<char>(AUT_ATTR32));
  Put(m_bytes, mode, 4);
  Put(m_bytes, uid, 4);
  Put(m_bytes, gid, 4);
  Put(m_bytes, 1, 4);       // file system
  Put(m_bytes, 4242, 8);    // node
  Put(m_bytes, 0x1000004, 4);  // device
  return *this;
}

RecordWriter& RecordWriter::WithText(std::string_view text) {
  m_bytes.push_back(static_cast<char>(AUT_TEXT));
  PutText(m_bytes, text);
  return *this;
}

RecordWriter& RecordWriter::WithReturn32(uint8_t status, uint32_t value) {
  m_bytes.push_back(static_cast<char>(AUT_RETURN32));
  Put(m_bytes, status, 1);
  Put(m_bytes, value, 4);
  return *this;
}

RecordWriter& RecordWriter::WithReturn64(uint8_t status, uint64_t value) {
  m_bytes.push_back(static_cast<char>(AUT_RETURN64));
  Put(m_bytes, status, 1);
  Put(m_bytes, value, 8);
  return *this;
}

RecordWriter& RecordWriter::WithExit(uint32_t status, uint32_t value) {
  m_bytes.push_back(static_cast<char>(AUT_EXIT));
  Put(m_bytes, status, 4);
  Put(m_bytes, value, 4);
  return *this;
}

RecordWriter& RecordWriter::WithRaw(std::string_view bytes) {
  m_bytes.append(bytes);
  return *this;
}

std::string RecordWriter::Complete(bool trailer) const {
  std::string record = m_bytes;
  const size_t size = record.size() + (trailer ? 7 : 0);
  if (trailer) {
    record.push_back(static_cast<char>(AUT_TRAILER));
    Put(record, AUT_TRAILER_MAGIC, 2);
    Put(record, size, 4);
  }
  std::string field;
  Put(field, size, 4);
  record.replace(kSizeOffset, 4, field);
  return record;
}

std::string RecordWriter::Finish() const { return Complete(true); }

std::string RecordWriter::FinishWithoutTrailer() const { return Complete(false); }

}  // namespace platform::bsm::control
