/*
 * Checks both directions of the BSM audit format: RecordWriter builds records as byte strings, and
 * the libbsm calls au_fetch_tok and au_read_rec read them back. Tokens walks one record from front
 * to end, so the tests can compare ids, fields and lengths token by token. Hand-written and
 * truncated byte strings stand for input that must be refused, and an in-memory stream of good and
 * damaged records covers reading from a FILE.
 */
#include <bsm/libbsm.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bsm/Control.h"

namespace {

using platform::bsm::control::RecordWriter;
using platform::bsm::control::Subject;

// Takes a non-const string because the libbsm calls want u_char* and reinterpret_cast cannot drop
// const; a test that holds const bytes copies them first.
u_char* Bytes(std::string& s) { return reinterpret_cast<u_char*>(s.data()); }

// Advances by the length each token reports and stops quietly at the first one that is refused.
// Callers have to check the number of tokens, since a bad token in the middle shows up only as a
// shorter vector.
std::vector<tokenstr_t> Tokens(std::string& record) {
  std::vector<tokenstr_t> tokens;
  size_t at = 0;
  while (at < record.size()) {
    tokenstr_t token;
    if (au_fetch_tok(&token, Bytes(record) + at, static_cast<int>(record.size() - at)) != 0) {
      break;
    }
    tokens.push_back(token);
    at += token.len;
  }
  return tokens;
}

TEST(BsmTokens, RecordReadsBackTokenByToken) {
  Subject ids{.auid = 501, .euid = 502, .egid = 20, .ruid = 503, .rgid = 21, .pid = 4242,
              .sid = 100007};
  // The values are picked to expose slips: 0x1122334455667788 has eight different bytes, so a
  // wrong byte order shows, and 1ull << 40 does not fit in 32 bits. The empty second argument must
  // survive as an argument of its own.
  std::string record = RecordWriter(AUE_EXECVE)
                           .WithExecArgs({"/bin/ls", "", "-l"})
                           .WithPath("/bin/ls")
                           .WithAttr32(0100755, 0, 0)
                           .WithArg32(1, 0xdeadbeef, "fd")
                           .WithArg64(2, 0x1122334455667788ull)
                           .WithSubject(ids)
                           .WithText("hello")
                           .WithReturn32(0, 7)
                           .WithReturn64(1, 1ull << 40)
                           .WithExit(3, 0)
                           .Finish();
  const std::vector<tokenstr_t> t = Tokens(record);
  // Ten With calls plus the header and the trailer make 12. This is an ASSERT because t[0] to
  // t[11] are indexed below.
  ASSERT_EQ(t.size(), 12u);
  size_t total = 0;
  for (const tokenstr_t& token : t) {
    total += token.len;
  }
  EXPECT_EQ(total, record.size());

  EXPECT_EQ(t[0].id, AUT_HEADER32);
  EXPECT_EQ(t[0].tt.hdr32.size, record.size());
  EXPECT_EQ(t[0].tt.hdr32.e_type, AUE_EXECVE);
  EXPECT_EQ(t[1].id, AUT_EXEC_ARGS);
  ASSERT_EQ(t[1].tt.execarg.count, 3u);
  EXPECT_STREQ(t[1].tt.execarg.text[0], "/bin/ls");
  EXPECT_STREQ(t[1].tt.execarg.text[1], "");
  EXPECT_STREQ(t[1].tt.execarg.text[2], "-l");
  EXPECT_EQ(t[2].id, AUT_PATH);
  EXPECT_STREQ(t[2].tt.path.path, "/bin/ls");
  EXPECT_EQ(t[3].id, AUT_ATTR32);
  EXPECT_EQ(t[3].tt.attr32.mode, 0100755u);
  EXPECT_EQ(t[4].id, AUT_ARG32);
  EXPECT_EQ(t[4].tt.arg32.no, 1);
  EXPECT_EQ(t[4].tt.arg32.val, 0xdeadbeefu);
  EXPECT_STREQ(t[4].tt.arg32.text, "fd");
  EXPECT_EQ(t[5].id, AUT_ARG64);
  EXPECT_EQ(t[5].tt.arg64.val, 0x1122334455667788ull);
  EXPECT_EQ(t[6].id, AUT_SUBJECT32);
  EXPECT_EQ(t[6].tt.subj32.auid, 501u);
  EXPECT_EQ(t[6].tt.subj32.euid, 502u);
  EXPECT_EQ(t[6].tt.subj32.ruid, 503u);
  EXPECT_EQ(t[6].tt.subj32.pid, 4242u);
  EXPECT_EQ(t[6].tt.subj32.sid, 100007u);
  EXPECT_EQ(t[7].id, AUT_TEXT);
  EXPECT_STREQ(t[7].tt.text.text, "hello");
  EXPECT_EQ(t[8].id, AUT_RETURN32);
  EXPECT_EQ(t[8].tt.ret32.ret, 7u);
  EXPECT_EQ(t[9].id, AUT_RETURN64);
  EXPECT_EQ(t[9].tt.ret64.err, 1);
  EXPECT_EQ(t[9].tt.ret64.val, 1ull << 40);
  EXPECT_EQ(t[10].id, AUT_EXIT);
  EXPECT_EQ(t[10].tt.exit.status, 3u);
  EXPECT_EQ(t[11].id, AUT_TRAILER);
  EXPECT_EQ(t[11].tt.trail.magic, AUT_TRAILER_MAGIC);
  EXPECT_EQ(t[11].tt.trail.count, record.size());
}

TEST(BsmTokens, EveryFormOfHeaderAndSubject) {
  struct Case {
    uint8_t header;
    uint8_t subject;
  };
  // The last two rows put process tokens, one of them 64-bit, behind a 32-bit header: the form of
  // the header does not dictate the form of the tokens after it.
  const Case cases[] = {{AUT_HEADER32, AUT_SUBJECT32},
                        {AUT_HEADER32_EX, AUT_SUBJECT32_EX},
                        {AUT_HEADER64, AUT_SUBJECT64},
                        {AUT_HEADER64_EX, AUT_SUBJECT64_EX},
                        {AUT_HEADER32, AUT_PROCESS32},
                        {AUT_HEADER32, AUT_PROCESS64_EX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.header} << " " << int{c.subject});
    std::string record = RecordWriter(AUE_FORK, c.header)
                             .WithSubject({.euid = 7, .ruid = 8, .pid = 99, .sid = 5}, c.subject)
                             .Finish();
    const std::vector<tokenstr_t> t = Tokens(record);
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(t[0].id, c.header);
    // Each header form is read through its own union member; with this table, default is reached
    // only by AUT_HEADER64_EX.
    switch (c.header) {
      case AUT_HEADER32:
        EXPECT_EQ(t[0].tt.hdr32.e_type, AUE_FORK);
        EXPECT_EQ(t[0].tt.hdr32.size, record.size());
        break;
      case AUT_HEADER32_EX:
        EXPECT_EQ(t[0].tt.hdr32_ex.e_type, AUE_FORK);
        EXPECT_EQ(t[0].tt.hdr32_ex.ad_type, uint32_t{AU_IPv4});
        break;
      case AUT_HEADER64:
        EXPECT_EQ(t[0].tt.hdr64.e_type, AUE_FORK);
        break;
      default:
        EXPECT_EQ(t[0].tt.hdr64_ex.e_type, AUE_FORK);
        break;
    }
    ASSERT_EQ(t[1].id, c.subject);
    // The four layouts differ only after the ids.
    const au_subject32_t& ids = t[1].tt.subj32;
    EXPECT_EQ(ids.euid, 7u);
    EXPECT_EQ(ids.ruid, 8u);
    EXPECT_EQ(ids.pid, 99u);
    EXPECT_EQ(ids.sid, 5u);
    EXPECT_EQ(t[2].id, AUT_TRAILER);
  }
}

TEST(BsmTokens, BrokenTokensAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Cutting off the 18 bytes of the 32-bit header leaves the bare text token: one id byte, two
  // length bytes and "abc" with its NUL, 7 bytes in all.
  const std::string text = RecordWriter(1).WithText("abc").FinishWithoutTrailer().substr(18);
  // The lengths are given explicitly because the bytes contain NULs, where a plain literal would
  // end. The literals are split after the last escape because a hex escape swallows every hex
  // digit that follows: "\x03abc" would be one escape, not the byte 3 and three letters.
  const Case cases[] = {
      {"unknown id", std::string("\x01\x00\x00", 3)},
      {"text without its NUL", std::string("\x28\x00\x03" "abc", 6)},
      {"text of no bytes", std::string("\x28\x00\x00", 3)},
      {"text longer than the buffer", std::string("\x28\x00\x09" "abc\0", 7)},
      {"address of another size", std::string("\x7e\x00\x00\x00\x08", 5) + std::string(8, 'a')},
      {"exec arguments missing", std::string("\x3c\x00\x00\x00\x02" "a\0", 7)},
      {"exec argument without its NUL", std::string("\x3c\x00\x00\x00\x01" "ab", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    tokenstr_t token;
    EXPECT_EQ(au_fetch_tok(&token, Bytes(bytes), static_cast<int>(bytes.size())), -1);
  }
  // Every cut of a good token is refused; the whole one is read.
  std::string whole = text;
  // Runs over the lengths 0 to 6, so the empty buffer is refused too.
  for (size_t length = 0; length < whole.size(); ++length) {
    tokenstr_t token;
    EXPECT_EQ(au_fetch_tok(&token, Bytes(whole), static_cast<int>(length)), -1) << length;
  }
  tokenstr_t token;
  ASSERT_EQ(au_fetch_tok(&token, Bytes(whole), static_cast<int>(whole.size())), 0);
  EXPECT_STREQ(token.tt.text.text, "abc");
}

TEST(BsmTokens, ExecArgumentsBeyondTheLimitAreCounted) {
  std::vector<std::string> arguments;
  for (int i = 0; i < AUDIT_MAX_ARGS + 5; ++i) {
    arguments.push_back("a" + std::to_string(i));
  }
  std::string record = RecordWriter(AUE_EXEC).WithExecArgs(arguments).Finish();
  const std::vector<tokenstr_t> t = Tokens(record);
  ASSERT_EQ(t.size(), 3u);
  // With 133 arguments, "a0" to "a132", the reader keeps the first 128, hence "a127" as the last
  // one. Finding the trailer next shows that the token's length still covers the five arguments
  // left out.
  EXPECT_EQ(t[1].tt.execarg.count, uint32_t{AUDIT_MAX_ARGS});
  EXPECT_STREQ(t[1].tt.execarg.text[AUDIT_MAX_ARGS - 1], "a127");
  EXPECT_EQ(t[2].id, AUT_TRAILER);
}

TEST(BsmRecords, ReadOneWholeRecordAtATime) {
  const std::string first = RecordWriter(AUE_EXIT).WithExit(0, 0).Finish();
  const std::string second = RecordWriter(AUE_FORK, AUT_HEADER64).WithArg32(0, 12).Finish();
  std::string tooSmall = first;
  // Bytes 1 to 4 of a header hold the record's size, high byte first, so setting the last of them
  // makes this short record claim 5 bytes.
  tooSmall[4] = 5;  // a size below the header's own
  // Only the id and the size of the bad header go in. The reader must refuse it after these five
  // bytes, or it would eat into the second record.
  std::string stream = first + "\x99" + tooSmall.substr(0, 5) + second + first.substr(0, 10);
  FILE* in = fmemopen(stream.data(), stream.size(), "r");
  ASSERT_NE(in, nullptr);

  u_char* record = nullptr;
  ASSERT_EQ(au_read_rec(in, &record), static_cast<int>(first.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), first.size()), first);
  free(record);

  // Cleared before each failing call, so that a value left from earlier cannot pass for the
  // expected EINVAL.
  errno = 0;
  EXPECT_EQ(au_read_rec(in, &record), -1);  // the stray byte
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(au_read_rec(in, &record), -1);  // the header with a bad size
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(feof(in));

  // Both failures consumed just their own bad bytes, so reading resumes exactly at the next good
  // record.
  ASSERT_EQ(au_read_rec(in, &record), static_cast<int>(second.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), second.size()), second);
  free(record);

  EXPECT_EQ(au_read_rec(in, &record), -1);  // cut short: the end of the stream
  EXPECT_TRUE(feof(in));
  fclose(in);
}

}  // namespace
