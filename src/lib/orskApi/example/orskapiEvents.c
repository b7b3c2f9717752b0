/* orskapi-events: a small host of the client library.
 *
 *   orskapi-events [-v] [-n count] [-V version] [-f flags] <tracker> <event>
 *
 * Opens a connection to the daemon, creates one forwarder, subscribes it to
 * one event of one tracker (version 1 and flags 10, the tracker's current
 * state and every later event, unless given) and prints one line per
 * delivered event on standard output:
 *
 *   <type> <tracker> <event> <properties JSON>
 *
 * (the subscription's start and end markers have no event name and no
 * properties: "SubscribeStart <tracker>"). It ends after `count` events, when
 * the daemon closes the connection, or on SIGINT/SIGTERM, and exits with 0, or
 * with the failing call's status. -v writes the library's log lines to
 * standard error.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "orskApi/orskApi.h"

/* Written by the signal handler and the callbacks, read by main: one byte ends the run. */
static int s_wakeup[2] = {-1, -1};
static long s_wanted = 0;
static long s_seen = 0;

static void Wake(void) {
  char byte = 1;
  ssize_t written = write(s_wakeup[1], &byte, 1);
  (void)written;
}

static void OnSignal(int signal) {
  (void)signal;
  Wake();
}

static const char* TypeName(TlmEventType type) {
  switch (type) {
    case 1:
      return "Delta";
    case 2:
      return "StateSync";
    case 101:
      return "SubscribeStart";
    case 102:
      return "SubscribeComplete";
    case 103:
      return "UnsubscribeStart";
    case 104:
      return "UnsubscribeComplete";
    default:
      return "Unknown";
  }
}

static void OnLog(void* userData, const char* line) {
  (void)userData;
  fputs(line, stderr);
}

static void OnClose(void* userData, TlmHandle handle, TlmStatus status) {
  (void)userData;
  (void)handle;
  fprintf(stderr, "orskapi-events: closed by the daemon (status %d)\n", (int)status);
  Wake();
}

/* One forwarder calls back one event at a time: no lock is needed here. */
static void OnEvent(void* userData, TlmHandle event) {
  const char* tracker = "";
  const char* name = NULL;
  const TlmChar8* json = NULL;
  uint32_t length = 0;
  TlmEventType type = 0;
  (void)userData;
  TlmGetEventTrackerName(event, &tracker);
  TlmGetEventType(event, &type);
  if (TlmGetEventName(event, &name) == 0 && TlmGetEventPropertiesAsJson(event, &json, &length) == 0) {
    printf("%s %s %s %.*s\n", TypeName(type), tracker, name, (int)length, (const char*)json);
  } else {
    printf("%s %s\n", TypeName(type), tracker);
  }
  fflush(stdout);
  TlmCloseHandle(event);
  if (s_wanted > 0 && ++s_seen == s_wanted) {
    Wake();
  }
}

static int Usage(const char* program) {
  fprintf(stderr, "usage: %s [-v] [-n count] [-V version] [-f flags] <tracker> <event>\n",
          program);
  return 2;
}

int main(int argc, char** argv) {
  unsigned long version = 1;
  unsigned long flags = 10;
  int verbose = 0;
  int option;
  while ((option = getopt(argc, argv, "vn:V:f:")) != -1) {
    char* end = NULL;
    switch (option) {
      case 'v':
        verbose = 1;
        break;
      case 'n':
        s_wanted = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || s_wanted < 0) {
          return Usage(argv[0]);
        }
        break;
      case 'V':
        version = strtoul(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || version == 0 || version > 0xFFFFFFFFul) {
          return Usage(argv[0]);
        }
        break;
      case 'f':
        flags = strtoul(optarg, &end, 0);
        if (*optarg == '\0' || *end != '\0' || flags == 0 || flags > 0xFFFFFFFFul) {
          return Usage(argv[0]);
        }
        break;
      default:
        return Usage(argv[0]);
    }
  }
  if (argc - optind != 2) {
    return Usage(argv[0]);
  }
  const char* trackerName = argv[optind];
  const char* eventName = argv[optind + 1];

  if (pipe(s_wakeup) != 0) {
    perror("orskapi-events: pipe");
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  if (verbose) {
    TlmSetLogFunction(OnLog, NULL);
    TlmSetLogLevel(3);
  }
  TlmHandle connection = NULL;
  TlmStatus status = TlmOpen(0, "orskapi-events", NULL, OnClose, &connection);
  if (status != 0) {
    fprintf(stderr, "orskapi-events: TlmOpen failed with status %d\n", (int)status);
    TlmUninit();
    return (int)status;
  }
  TlmHandle forwarder = NULL;
  status = TlmCreateForwarder(connection, "orskapi-events", NULL, OnClose, OnEvent, &forwarder);
  if (status == 0) {
    static const TlmChar8 kNoConfiguration[] = {0};
    status = TlmSubscribe(0, forwarder, trackerName, eventName, (uint32_t)flags,
                          (uint32_t)version, kNoConfiguration);
    if (status != 0) {
      fprintf(stderr, "orskapi-events: TlmSubscribe failed with status %d\n", (int)status);
    }
  } else {
    fprintf(stderr, "orskapi-events: TlmCreateForwarder failed with status %d\n", (int)status);
  }
  if (status == 0) {
    char byte;
    while (read(s_wakeup[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (forwarder != NULL) {
    TlmCloseForwarder(forwarder);
  }
  TlmClose(connection);
  TlmUninit();
  return (int)status;
}
