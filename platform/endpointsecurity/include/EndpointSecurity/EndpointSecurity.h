// Endpoint Security clients: the platform's stream of process and session events, simulated.
//
// Linux has no such stream. A client made here receives the messages that the control
// interface (endpointsecurity/Control.h) delivers, in the platform's message layout, and, while
// the machine feed "proc" is on (feeds/MachineFeeds.h), the machine's own process forks, execs
// and exits from the kernel (see Control.h for what they carry).
//
// Contract (numbered so that callers can point at a rule):
//  1. es_new_client returns the result the control interface set (ES_NEW_CLIENT_RESULT_SUCCESS
//     unless it set another) and ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT for a null client
//     pointer or an empty handler. On success *client is a new client without subscriptions;
//     on any failure *client is NULL and the handler is dropped.
//  2. es_subscribe adds event types to the client's subscriptions (a type given again counts
//     once). It fails with ES_RETURN_ERROR for a null or unknown client, no events, or when
//     the control interface makes subscriptions fail; then nothing is added.
//  3. Each client has its own serial delivery queue. Its handler runs there, one message at a
//     time, in delivery order, for the messages of the types it is subscribed to when the
//     message is delivered. The queue is bounded: a handler that falls far behind misses
//     messages (endpointsecurity/Control.h, Deliver). The message and everything it points to are valid only during the
//     handler call; the handler must not keep a pointer into it.
//  4. es_delete_client stops delivery: no handler call starts afterwards, and when it returns
//     a call running on another thread has returned (called from the client's own handler it
//     does not wait). The handler is then destroyed. ES_RETURN_ERROR for a null or unknown
//     client.
//  5. Every function may be called from any thread.
//
// Only the part of the interface that this system uses exists here.
#pragma once

#include <bsm/libbsm.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <functional>

typedef enum : uint32_t {
  ES_EVENT_TYPE_NOTIFY_EXEC = 9,
  ES_EVENT_TYPE_NOTIFY_FORK = 11,
  ES_EVENT_TYPE_NOTIFY_EXIT = 15,
  ES_EVENT_TYPE_NOTIFY_AUTHENTICATION = 111,
  ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK = 116,
  ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK = 117,
} es_event_type_t;

typedef enum : uint32_t {
  ES_NEW_CLIENT_RESULT_SUCCESS = 0,
  ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
  ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
  ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED = 3,
  ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
  ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED = 5,
  ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
} es_new_client_result_t;

typedef enum : uint32_t {
  ES_RETURN_SUCCESS = 0,
  ES_RETURN_ERROR = 1,
} es_return_t;

typedef enum : uint32_t {
  ES_AUTHENTICATION_TYPE_OD = 0,
  ES_AUTHENTICATION_TYPE_TOUCHID = 1,
  ES_AUTHENTICATION_TYPE_TOKEN = 2,
  ES_AUTHENTICATION_TYPE_AUTO_UNLOCK = 3,
} es_authentication_type_t;

typedef enum : uint32_t {
  ES_TOUCHID_MODE_VERIFICATION = 0,
  ES_TOUCHID_MODE_IDENTIFICATION = 1,
} es_touchid_mode_t;

// Text that is not NUL-terminated: `length` bytes at `data`. A missing value has a null
// `data` and length 0.
typedef struct {
  size_t length;
  const char* data;
} es_string_token_t;

typedef struct {
  es_string_token_t path;
  bool path_truncated;
  struct stat stat;
} es_file_t;

typedef struct {
  audit_token_t audit_token;
  pid_t ppid;
  pid_t original_ppid;
  es_file_t* executable;  // null when the process has no known executable
  struct timeval start_time;
} es_process_t;

typedef struct {
  es_process_t* target;  // the process with its new image
  // Its arguments: read them through es_exec_arg_count and es_exec_arg.
  const es_string_token_t* reserved_args;
  uint32_t reserved_arg_count;
} es_event_exec_t;

typedef struct {
  es_process_t* child;
} es_event_fork_t;

typedef struct {
  int stat;
} es_event_exit_t;

typedef struct {
  es_string_token_t username;
  uint32_t graphical_session_id;
} es_event_lw_session_lock_t;

typedef struct {
  es_string_token_t username;
  uint32_t graphical_session_id;
} es_event_lw_session_unlock_t;

// An Open Directory authentication.
typedef struct {
  es_process_t* instigator;
  es_string_token_t record_type;
  es_string_token_t record_name;
} es_event_authentication_od_t;

typedef struct {
  es_process_t* instigator;
  es_touchid_mode_t touchid_mode;
  bool has_uid;
  union {
    uid_t uid;
  } uid;
} es_event_authentication_touchid_t;

typedef struct {
  bool success;
  es_authentication_type_t type;
  // The record of the type; null for the token and auto-unlock types here.
  union {
    es_event_authentication_od_t* od;
    es_event_authentication_touchid_t* touchid;
  } data;
} es_event_authentication_t;

typedef union {
  es_event_exec_t exec;
  es_event_fork_t fork;
  es_event_exit_t exit;
  es_event_lw_session_lock_t* lw_session_lock;
  es_event_lw_session_unlock_t* lw_session_unlock;
  es_event_authentication_t* authentication;
} es_events_t;

typedef struct {
  uint32_t version;
  struct timespec time;  // wall clock
  uint64_t mach_time;
  es_process_t* process;  // the process the event is about
  uint64_t seq_num;       // per client, from 1
  es_event_type_t event_type;
  es_events_t event;
} es_message_t;

struct es_client_s;
typedef struct es_client_s es_client_t;

typedef std::function<void(es_client_t* client, const es_message_t* message)> es_handler_block_t;

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler);
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events,
                         uint32_t event_count);
es_return_t es_delete_client(es_client_t* client);

// The arguments of an exec message's new image: their count, and one of them (a missing token
// for an index out of range).
uint32_t es_exec_arg_count(const es_event_exec_t* event);
es_string_token_t es_exec_arg(const es_event_exec_t* event, uint32_t index);
