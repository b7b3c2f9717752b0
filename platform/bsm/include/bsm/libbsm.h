// The BSM stand-in's record reader: whole records from a stream and the tokens inside them.
//
// Contract:
//  1. Records and tokens are the platform's binary form: every number big-endian, a record
//     starting with a header token whose size field counts the whole record, tokens following
//     each other without padding.
//  2. au_read_rec reads one record from `stream` and gives it in *buffer (the caller frees it
//     with free()), returning its byte count. It returns -1 at end of stream or on a read error
//     (ferror/feof tell which, errno holds the read's error), and -1 with errno EINVAL after a
//     byte that cannot begin a record (that byte is consumed) or a header whose size is out of
//     range (the header's first five bytes are consumed). A record shorter than its header says
//     is an end of stream.
//  3. au_fetch_tok parses the token at `buffer` (at most `length` bytes) into *token and returns
//     0, or -1 when the bytes hold no complete token of a known kind. Texts and paths point into
//     the buffer and are checked to end within the token with a NUL; `len` is the token's byte
//     count, the step to the next token. An exec arguments or environment token hands out at
//     most AUDIT_MAX_ARGS strings (`count` says how many), though it may hold more.
//  4. Both are pure functions of their input: any thread.
#pragma once

#include <bsm/audit.h>
#include <bsm/audit_kevents.h>
#include <bsm/audit_uevents.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Token ids.
#define AUT_INVALID 0x00
#define AUT_TRAILER 0x13
#define AUT_HEADER32 0x14
#define AUT_HEADER32_EX 0x15
#define AUT_PATH 0x23
#define AUT_SUBJECT32 0x24
#define AUT_PROCESS32 0x26
#define AUT_RETURN32 0x27
#define AUT_TEXT 0x28
#define AUT_OPAQUE 0x29
#define AUT_IN_ADDR 0x2a
#define AUT_IP 0x2b
#define AUT_IPORT 0x2c
#define AUT_ARG32 0x2d
#define AUT_SEQ 0x2f
#define AUT_NEWGROUPS 0x3b
#define AUT_EXEC_ARGS 0x3c
#define AUT_EXEC_ENV 0x3d
#define AUT_ATTR32 0x3e
#define AUT_EXIT 0x52
#define AUT_ZONENAME 0x60
#define AUT_ARG64 0x71
#define AUT_RETURN64 0x72
#define AUT_ATTR64 0x73
#define AUT_HEADER64 0x74
#define AUT_SUBJECT64 0x75
#define AUT_PROCESS64 0x77
#define AUT_HEADER64_EX 0x79
#define AUT_SUBJECT32_EX 0x7a
#define AUT_PROCESS32_EX 0x7b
#define AUT_SUBJECT64_EX 0x7c
#define AUT_PROCESS64_EX 0x7d
#define AUT_IN_ADDR_EX 0x7e
#define AUT_IDENTITY 0xed

#define AUT_TRAILER_MAGIC 0xb105

// Address types of the extended tokens.
#define AU_IPv4 4
#define AU_IPv6 16

typedef struct {
  uint32_t size;
  u_char version;
  uint16_t e_type;
  uint16_t e_mod;
  uint32_t s;
  uint32_t ms;
} au_header32_t;

typedef struct {
  uint32_t size;
  u_char version;
  uint16_t e_type;
  uint16_t e_mod;
  uint32_t ad_type;
  uint32_t addr[4];
  uint32_t s;
  uint32_t ms;
} au_header32_ex_t;

typedef struct {
  uint32_t size;
  u_char version;
  uint16_t e_type;
  uint16_t e_mod;
  uint64_t s;
  uint64_t ms;
} au_header64_t;

typedef struct {
  uint32_t size;
  u_char version;
  uint16_t e_type;
  uint16_t e_mod;
  uint32_t ad_type;
  uint32_t addr[4];
  uint64_t s;
  uint64_t ms;
} au_header64_ex_t;

typedef struct {
  uint16_t magic;
  uint32_t count;
} au_trailer_t;

typedef struct {
  u_char no;
  uint32_t val;
  uint16_t len;
  char* text;
} au_arg32_t;

typedef struct {
  u_char no;
  uint64_t val;
  uint16_t len;
  char* text;
} au_arg64_t;

typedef struct {
  uint32_t count;
  char* text[AUDIT_MAX_ARGS];
} au_execarg_t;

typedef struct {
  uint32_t count;
  char* text[AUDIT_MAX_ARGS];
} au_execenv_t;

typedef struct {
  uint32_t status;
  uint32_t ret;
} au_exit_t;

typedef struct {
  uint16_t len;
  char* path;
} au_path_t;

typedef struct {
  u_char status;
  uint32_t ret;
} au_ret32_t;

typedef struct {
  u_char err;
  uint64_t val;
} au_ret64_t;

typedef struct {
  uint16_t len;
  char* text;
} au_text_t;

typedef struct {
  uint16_t len;
  char* zonename;
} au_zonename_t;

typedef struct {
  uint16_t size;
  char* data;
} au_opaque_t;

typedef struct {
  uint32_t port;
  uint32_t addr;
} au_tid32_t;

typedef struct {
  uint64_t port;
  uint32_t addr;
} au_tid64_t;

typedef struct {
  uint32_t port;
  uint32_t type;
  uint32_t addr[4];
} au_tidaddr32_t;

typedef struct {
  uint64_t port;
  uint32_t type;
  uint32_t addr[4];
} au_tidaddr64_t;

// Subject and process tokens share these layouts.
typedef struct {
  uint32_t auid;
  uint32_t euid;
  uint32_t egid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t pid;
  uint32_t sid;
  au_tid32_t tid;
} au_subject32_t, au_proc32_t;

typedef struct {
  uint32_t auid;
  uint32_t euid;
  uint32_t egid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t pid;
  uint32_t sid;
  au_tid64_t tid;
} au_subject64_t, au_proc64_t;

typedef struct {
  uint32_t auid;
  uint32_t euid;
  uint32_t egid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t pid;
  uint32_t sid;
  au_tidaddr32_t tid;
} au_subject32ex_t, au_proc32ex_t;

typedef struct {
  uint32_t auid;
  uint32_t euid;
  uint32_t egid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t pid;
  uint32_t sid;
  au_tidaddr64_t tid;
} au_subject64ex_t, au_proc64ex_t;

typedef struct {
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t fsid;
  uint64_t nid;
  uint32_t dev;
} au_attr32_t;

typedef struct {
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t fsid;
  uint64_t nid;
  uint64_t dev;
} au_attr64_t;

typedef struct {
  uint32_t signer_type;
  uint16_t signing_id_len;
  char* signing_id;
  u_char signing_id_trunc;
  uint16_t team_id_len;
  char* team_id;
  u_char team_id_trunc;
  uint16_t cdhash_len;
  u_char* cdhash;
} au_identity_t;

typedef struct {
  u_char id;
  u_char* data;
  size_t len;
  union {
    au_arg32_t arg32;
    au_arg64_t arg64;
    au_attr32_t attr32;
    au_attr64_t attr64;
    au_execarg_t execarg;
    au_execenv_t execenv;
    au_exit_t exit;
    au_header32_t hdr32;
    au_header32_ex_t hdr32_ex;
    au_header64_t hdr64;
    au_header64_ex_t hdr64_ex;
    au_identity_t identity;
    au_opaque_t opaque;
    au_path_t path;
    au_proc32_t proc32;
    au_proc32ex_t proc32_ex;
    au_proc64_t proc64;
    au_proc64ex_t proc64_ex;
    au_ret32_t ret32;
    au_ret64_t ret64;
    au_subject32_t subj32;
    au_subject32ex_t subj32_ex;
    au_subject64_t subj64;
    au_subject64ex_t subj64_ex;
    au_text_t text;
    au_trailer_t trail;
    au_zonename_t zonename;
    uint32_t seq;
    uint16_t iport;
    uint32_t inaddr;
  } tt;
} tokenstr_t;

int au_read_rec(FILE* stream, u_char** buffer);
int au_fetch_tok(tokenstr_t* token, u_char* buffer, int length);

// Audit tokens: the identity of a process as the kernel hands it to its event consumers
// (Endpoint Security messages). Eight 32-bit words in this order: audit user id, effective
// user id, effective group id, real user id, real group id, process id, audit session id and
// process id version. Code that makes tokens (a simulated event source) fills the words in that
// order; code that reads them uses the accessors and never the words. Pure functions.
typedef struct {
  unsigned int val[8];
} audit_token_t;

static inline pid_t audit_token_to_pid(audit_token_t token) {
  return (pid_t)token.val[5];
}

static inline uid_t audit_token_to_euid(audit_token_t token) {
  return (uid_t)token.val[1];
}

static inline uid_t audit_token_to_ruid(audit_token_t token) {
  return (uid_t)token.val[3];
}

static inline int audit_token_to_pidversion(audit_token_t token) {
  return (int)token.val[7];
}

#ifdef __cplusplus
}
#endif
