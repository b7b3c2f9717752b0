#include <bsm/libbsm.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <optional>

#include "record.h"

namespace platform::bsm::detail {

namespace {

// Smallest header token of each kind (the extended ones with an IPv4 address).
size_t MinimalHeader(unsigned char id) {
  switch (id) {
    case AUT_HEADER32:
      return 18;
    case AUT_HEADER32_EX:
    case AUT_HEADER64:
      return 26;
    case AUT_HEADER64_EX:
      return 34;
    default:
      return 0;
  }
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

long RecordSize(const unsigned char* bytes, size_t available) {
  if (available == 0) {
    return 0;
  }
  const size_t minimal = MinimalHeader(bytes[0]);
  if (minimal == 0) {
    return -1;
  }
  if (available < kRecordPrefix) {
    return 0;
  }
  const uint32_t size = Be32(bytes + 1);
  if (size < minimal || size > kMaxRecordSize) {
    return -1;
  }
  return static_cast<long>(size);
}

}  // namespace platform::bsm::detail

namespace {

// Reads big-endian fields from a token, never past its buffer; a read past the end sets the
// failure mark and gives zeroes.
class Cursor {
 public:
  Cursor(u_char* begin, size_t length) : m_begin(begin), m_end(begin + length), m_at(begin) {}

  bool Failed() const { return m_failed; }
  size_t Used() const { return static_cast<size_t>(m_at - m_begin); }

  uint64_t Number(size_t bytes) {
    if (!Have(bytes)) {
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      value = (value << 8) | m_at[i];
    }
    m_at += bytes;
    return value;
  }
  uint8_t U8() { return static_cast<uint8_t>(Number(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Number(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
  uint64_t U64() { return Number(8); }

  // `length` bytes that must end with a NUL: a C text inside the token.
  char* Text(size_t length) {
    if (length == 0 || !Have(length) || m_at[length - 1] != '\0') {
      m_failed = true;
      return nullptr;
    }
    char* text = reinterpret_cast<char*>(m_at);
    m_at += length;
    return text;
  }
  u_char* Bytes(size_t length) {
    if (!Have(length)) {
      return nullptr;
    }
    u_char* bytes = m_at;
    m_at += length;
    return bytes;
  }
  // One NUL-terminated text, however long.
  char* NextText() {
    void* nul = memchr(m_at, '\0', static_cast<size_t>(m_end - m_at));
    if (nul == nullptr) {
      m_failed = true;
      return nullptr;
    }
    char* text = reinterpret_cast<char*>(m_at);
    m_at = static_cast<u_char*>(nul) + 1;
    return text;
  }
  // The address of an extended token: its type (4 or 16) and that many bytes.
  void Address(uint32_t* type, uint32_t addr[4]) {
    *type = U32();
    if (*type != AU_IPv4 && *type != AU_IPv6) {
      m_failed = true;
      return;
    }
    for (uint32_t i = 0; i < *type / 4; ++i) {
      addr[i] = U32();
    }
  }

 private:
  bool Have(size_t bytes) {
    if (m_failed || static_cast<size_t>(m_end - m_at) < bytes) {
      m_failed = true;
      return false;
    }
    return true;
  }

  u_char* const m_begin;
  u_char* const m_end;
  u_char* m_at;
  bool m_failed = false;
};

template <class Ids>
void ReadIds(Cursor& in, Ids& ids) {
  ids.auid = in.U32();
  ids.euid = in.U32();
  ids.egid = in.U32();
  ids.ruid = in.U32();
  ids.rgid = in.U32();
  ids.pid = in.U32();
  ids.sid = in.U32();
}

template <class Strings>
void ReadStrings(Cursor& in, Strings& strings) {
  const uint32_t count = in.U32();
  strings.count = 0;
  for (uint32_t i = 0; i < count && !in.Failed(); ++i) {
    char* text = in.NextText();
    if (text != nullptr && i < AUDIT_MAX_ARGS) {
      strings.text[strings.count++] = text;
    }
  }
}

// Parses the body of the token whose id `in` has just read. False for an unknown id.
bool ReadBody(u_char id, Cursor& in, tokenstr_t* t) {
  auto& tt = t->tt;
  switch (id) {
    case AUT_HEADER32:
    case AUT_HEADER32_EX:
    case AUT_HEADER64:
    case AUT_HEADER64_EX: {
      // The four kinds share their first fields; read them into the one that is filled.
      au_header64_ex_t h{};
      h.size = in.U32();
      h.version = in.U8();
      h.e_type = in.U16();
      h.e_mod = in.U16();
      const bool extended = id == AUT_HEADER32_EX || id == AUT_HEADER64_EX;
      if (extended) {
        in.Address(&h.ad_type, h.addr);
      }
      const bool wide = id == AUT_HEADER64 || id == AUT_HEADER64_EX;
      h.s = wide ? in.U64() : in.U32();
      h.ms = wide ? in.U64() : in.U32();
      if (id == AUT_HEADER32) {
        tt.hdr32 = {h.size, h.version, h.e_type, h.e_mod, static_cast<uint32_t>(h.s),
                    static_cast<uint32_t>(h.ms)};
      } else if (id == AUT_HEADER32_EX) {
        tt.hdr32_ex = {h.size, h.version, h.e_type, h.e_mod, h.ad_type, {},
                       static_cast<uint32_t>(h.s), static_cast<uint32_t>(h.ms)};
        memcpy(tt.hdr32_ex.addr, h.addr, sizeof(h.addr));
      } else if (id == AUT_HEADER64) {
        tt.hdr64 = {h.size, h.version, h.e_type, h.e_mod, h.s, h.ms};
      } else {
        tt.hdr64_ex = h;
      }
      return true;
    }
    case AUT_TRAILER:
      tt.trail.magic = in.U16();
      tt.trail.count = in.U32();
      return true;
    case AUT_ARG32:
      tt.arg32.no = in.U8();
      tt.arg32.val = in.U32();
      tt.arg32.len = in.U16();
      tt.arg32.text = in.Text(tt.arg32.len);
      return true;
    case AUT_ARG64:
      tt.arg64.no = in.U8();
      tt.arg64.val = in.U64();
      tt.arg64.len = in.U16();
      tt.arg64.text = in.Text(tt.arg64.len);
      return true;
    case AUT_PATH:
      tt.path.len = in.U16();
      tt.path.path = in.Text(tt.path.len);
      return true;
    case AUT_TEXT:
      tt.text.len = in.U16();
      tt.text.text = in.Text(tt.text.len);
      return true;
    case AUT_ZONENAME:
      tt.zonename.len = in.U16();
      tt.zonename.zonename = in.Text(tt.zonename.len);
      return true;
    case AUT_OPAQUE:
      tt.opaque.size = in.U16();
      tt.opaque.data = reinterpret_cast<char*>(in.Bytes(tt.opaque.size));
      return true;
    case AUT_EXEC_ARGS:
      ReadStrings(in, tt.execarg);
      return true;
    case AUT_EXEC_ENV:
      ReadStrings(in, tt.execenv);
      return true;
    case AUT_SUBJECT32:
    case AUT_PROCESS32:
      ReadIds(in, tt.subj32);
      tt.subj32.tid.port = in.U32();
      tt.subj32.tid.addr = in.U32();
      return true;
    case AUT_SUBJECT64:
    case AUT_PROCESS64:
      ReadIds(in, tt.subj64);
      tt.subj64.tid.port = in.U64();
      tt.subj64.tid.addr = in.U32();
      return true;
    case AUT_SUBJECT32_EX:
    case AUT_PROCESS32_EX:
      ReadIds(in, tt.subj32_ex);
      tt.subj32_ex.tid.port = in.U32();
      in.Address(&tt.subj32_ex.tid.type, tt.subj32_ex.tid.addr);
      return true;
    case AUT_SUBJECT64_EX:
    case AUT_PROCESS64_EX:
      ReadIds(in, tt.subj64_ex);
      tt.subj64_ex.tid.port = in.U64();
      in.Address(&tt.subj64_ex.tid.type, tt.subj64_ex.tid.addr);
      return true;
    case AUT_RETURN32:
      tt.ret32.status = in.U8();
      tt.ret32.ret = in.U32();
      return true;
    case AUT_RETURN64:
      tt.ret64.err = in.U8();
      tt.ret64.val = in.U64();
      return true;
    case AUT_EXIT:
      tt.exit.status = in.U32();
      tt.exit.ret = in.U32();
      return true;
    case AUT_ATTR32:
      tt.attr32.mode = in.U32();
      tt.attr32.uid = in.U32();
      tt.attr32.gid = in.U32();
      tt.attr32.fsid = in.U32();
      tt.attr32.nid = in.U64();
      tt.attr32.dev = in.U32();
      return true;
    case AUT_ATTR64:
      tt.attr64.mode = in.U32();
      tt.attr64.uid = in.U32();
      tt.attr64.gid = in.U32();
      tt.attr64.fsid = in.U32();
      tt.attr64.nid = in.U64();
      tt.attr64.dev = in.U64();
      return true;
    case AUT_IDENTITY:
      tt.identity.signer_type = in.U32();
      tt.identity.signing_id_len = in.U16();
      tt.identity.signing_id = in.Text(tt.identity.signing_id_len);
      tt.identity.signing_id_trunc = in.U8();
      tt.identity.team_id_len = in.U16();
      tt.identity.team_id = in.Text(tt.identity.team_id_len);
      tt.identity.team_id_trunc = in.U8();
      tt.identity.cdhash_len = in.U16();
      tt.identity.cdhash = in.Bytes(tt.identity.cdhash_len);
      return true;
    case AUT_SEQ:
      tt.seq = in.U32();
      return true;
    case AUT_IPORT:
      tt.iport = in.U16();
      return true;
    case AUT_IN_ADDR:
      tt.inaddr = in.U32();
      return true;
    case AUT_IN_ADDR_EX: {
      uint32_t type = 0;
      uint32_t addr[4] = {};
      in.Address(&type, addr);
      return true;
    }
    case AUT_IP:
      in.Bytes(20);
      return true;
    case AUT_NEWGROUPS: {
      const uint16_t count = in.U16();
      in.Bytes(size_t{count} * 4);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int au_fetch_tok(tokenstr_t* token, u_char* buffer, int length) {
  if (token == nullptr || buffer == nullptr || length <= 0) {
    return -1;
  }
  Cursor in(buffer, static_cast<size_t>(length));
  const u_char id = in.U8();
  tokenstr_t parsed{};
  if (!ReadBody(id, in, &parsed) || in.Failed()) {
    return -1;
  }
  parsed.id = id;
  parsed.data = buffer;
  parsed.len = in.Used();
  *token = parsed;
  return 0;
}

extern "C" int au_read_rec(FILE* stream, u_char** buffer) {
  if (stream == nullptr || buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  unsigned char prefix[platform::bsm::detail::kRecordPrefix];
  if (fread(prefix, 1, 1, stream) != 1) {
    return -1;
  }
  if (platform::bsm::detail::RecordSize(prefix, 1) < 0) {
    errno = EINVAL;
    return -1;
  }
  if (fread(prefix + 1, 1, sizeof(prefix) - 1, stream) != sizeof(prefix) - 1) {
    return -1;
  }
  const long size = platform::bsm::detail::RecordSize(prefix, sizeof(prefix));
  if (size <= 0) {
    errno = EINVAL;
    return -1;
  }
  auto* record = static_cast<u_char*>(malloc(static_cast<size_t>(size)));
  if (record == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(record, prefix, sizeof(prefix));
  const size_t rest = static_cast<size_t>(size) - sizeof(prefix);
  if (fread(record + sizeof(prefix), 1, rest, stream) != rest) {
    free(record);
    return -1;
  }
  *buffer = record;
  return static_cast<int>(size);
}
