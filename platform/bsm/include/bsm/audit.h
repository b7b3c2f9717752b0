// Basic audit types of the BSM stand-in: the preselection mask and the ids a record carries.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t au_id_t;
typedef uint32_t au_asid_t;
typedef uint16_t au_event_t;
typedef uint16_t au_emod_t;
typedef uint32_t au_class_t;

// Audit classes selected for events that succeed (am_success) and that fail (am_failure).
typedef struct au_mask {
  unsigned int am_success;
  unsigned int am_failure;
} au_mask_t;

// The most exec arguments (or environment entries) one token hands out.
#define AUDIT_MAX_ARGS 128

// Audit classes.
#define AU_NULL 0x00000000
#define AU_FREAD 0x00000001
#define AU_FWRITE 0x00000002
#define AU_FACCESS 0x00000004
#define AU_FMODIFY 0x00000008
#define AU_FCREATE 0x00000010
#define AU_FDELETE 0x00000020
#define AU_CLOSE 0x00000040
#define AU_PROCESS 0x00000080
#define AU_NET 0x00000100
#define AU_IPC 0x00000200
#define AU_NONAT 0x00000400
#define AU_ADMIN 0x00000800
#define AU_LOGIN 0x00001000
#define AU_AUTH 0x00002000
#define AU_APP 0x00004000
#define AU_IOCTL 0x20000000
#define AU_EXEC 0x40000000
#define AU_OTHER 0x80000000
#define AU_ALL 0xffffffff

#ifdef __cplusplus
}
#endif
