// Requests of the audit pipe, for the BSM stand-in's AuditPipeRequest (bsm/auditPipe.h). The
// values are the stand-in's own; only the names are the platform's.
#pragma once

#include <bsm/audit.h>

// Preselection modes: the system's audit trail settings, or the pipe's own masks.
#define AUDITPIPE_PRESELECT_MODE_TRAIL 1
#define AUDITPIPE_PRESELECT_MODE_LOCAL 2

// Argument: unsigned int*.
#define AUDITPIPE_GET_QLEN 0x4101u
#define AUDITPIPE_GET_QLIMIT 0x4102u
#define AUDITPIPE_SET_QLIMIT 0x4103u
#define AUDITPIPE_GET_QLIMIT_MIN 0x4104u
#define AUDITPIPE_GET_QLIMIT_MAX 0x4105u
// Argument: au_mask_t*.
#define AUDITPIPE_GET_PRESELECT_FLAGS 0x4106u
#define AUDITPIPE_SET_PRESELECT_FLAGS 0x4107u
#define AUDITPIPE_GET_PRESELECT_NAFLAGS 0x4108u
#define AUDITPIPE_SET_PRESELECT_NAFLAGS 0x4109u
// Argument: int*.
#define AUDITPIPE_GET_PRESELECT_MODE 0x410Au
#define AUDITPIPE_SET_PRESELECT_MODE 0x410Bu
