/*
 * library-host: a plain C program that loads liborskapi.so and libPelmora.so at run time, the
 * way a plug-in host or a scripting language does: with dlopen(RTLD_NOW), after it has started
 * threads of its own and loaded other libraries, with the C library's default settings (no
 * GLIBC_TUNABLES). It then uses each library once and unloads it.
 *
 *   library-host [-u <uid>] <liborskapi.so> <libPelmora.so> [<other library> ...]
 *
 * -u drops to that user (its group from the password database, no supplementary groups) before
 * anything else. Lines on standard output, in this order:
 *   user <uid>
 *   threads <n>                                  the host's own threads are running
 *   loaded <other library>                       each of them
 *   orskapi loaded
 *   orskapi event <tracker> <event>              the first data event of the subscription
 *   pelmora loaded
 *   pelmora asset memory=<bytes>                 the first asset record
 *   done
 * The orskapi part opens a connection to the daemon (as TLM_ROOT places it), subscribes to the
 * time tracker's "TimeEvent" and waits up to 30 seconds for one. The libPelmora part registers
 * the asset kind with a period of one second and waits up to 30 seconds for a record. Any failure
 * prints "failed <what>: <why>" and ends the host with status 3; status 2 is a usage error.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "Common/Pelmora.h"
#include "orskApi/orskApi.h"

enum { kHostThreads = 4, kWaitSeconds = 30 };

static void Fail(const char* what, const char* why) {
  printf("failed %s: %s\n", what, why);
  exit(3);
}

static void* Find(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    Fail("dlsym", name);
  }
  return symbol;
}

#define ENTRY(library, name) ((__typeof__(&name))Find(library, #name))

/* ---- What the callbacks report to the main thread ------------------------------------------ */

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed;
static bool g_stopThreads;
static char g_event[256];
static uint64_t g_assetMemory;
static bool g_assetSeen;

static void InitCondition(void) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&g_changed, &attributes);
  pthread_condattr_destroy(&attributes);
}

/* Waits under g_mutex until *flag holds, at most kWaitSeconds; false on the timeout. */
static bool AwaitLocked(const bool* flag) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kWaitSeconds;
  while (!*flag) {
    if (pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) == ETIMEDOUT) {
      return *flag;
    }
  }
  return true;
}

/* The host's own threads: they only wait, so that the libraries are loaded into a process
 * whose threads already have their thread-local storage laid out. */
static void* HostThread(void* unused) {
  (void)unused;
  pthread_mutex_lock(&g_mutex);
  while (!g_stopThreads) {
    pthread_cond_wait(&g_changed, &g_mutex);
  }
  pthread_mutex_unlock(&g_mutex);
  return NULL;
}

/* ---- liborskapi.so ------------------------------------------------------------------------- */

static void* g_orskapi;
static bool g_eventSeen;

static void OnOrskapiLog(void* userData, const char* line) {
  (void)userData;
  fprintf(stderr, "log orskapi: %s", line);
}

static void OnClose(void* userData, TlmHandle handle, TlmStatus status) {
  (void)userData;
  (void)handle;
  fprintf(stderr, "log orskapi: closed by the daemon (status %d)\n", (int)status);
}

static void OnEvent(void* userData, TlmHandle event) {
  const char* tracker = NULL;
  const char* name = NULL;
  (void)userData;
  if (ENTRY(g_orskapi, TlmGetEventTrackerName)(event, &tracker) == 0 &&
      ENTRY(g_orskapi, TlmGetEventName)(event, &name) == 0) {
    pthread_mutex_lock(&g_mutex);
    if (!g_eventSeen) {
      snprintf(g_event, sizeof(g_event), "%s %s", tracker, name);
      g_eventSeen = true;
      pthread_cond_broadcast(&g_changed);
    }
    pthread_mutex_unlock(&g_mutex);
  }
  ENTRY(g_orskapi, TlmCloseHandle)(event);
}

static void UseOrskapi(const char* path) {
  g_orskapi = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (g_orskapi == NULL) {
    Fail("dlopen liborskapi.so", dlerror());
  }
  printf("orskapi loaded\n");
  ENTRY(g_orskapi, TlmSetLogFunction)(OnOrskapiLog, NULL);
  TlmHandle connection = NULL;
  TlmHandle forwarder = NULL;
  char why[64];
  TlmStatus status = ENTRY(g_orskapi, TlmOpen)(0, "library-host", NULL, OnClose, &connection);
  if (status != 0) {
    snprintf(why, sizeof(why), "status %d", (int)status);
    Fail("TlmOpen", why);
  }
  status = ENTRY(g_orskapi, TlmCreateForwarder)(connection, "library-host", NULL, OnClose,
                                                OnEvent, &forwarder);
  if (status != 0) {
    snprintf(why, sizeof(why), "status %d", (int)status);
    Fail("TlmCreateForwarder", why);
  }
  static const TlmChar8 kNoConfiguration[] = {0};
  /* Version 1, flags 10: the tracker's current state and every later event. */
  status = ENTRY(g_orskapi, TlmSubscribe)(0, forwarder, "TimeTracker0", "TimeEvent", 10, 1,
                                          kNoConfiguration);
  if (status != 0) {
    snprintf(why, sizeof(why), "status %d", (int)status);
    Fail("TlmSubscribe", why);
  }
  pthread_mutex_lock(&g_mutex);
  const bool seen = AwaitLocked(&g_eventSeen);
  pthread_mutex_unlock(&g_mutex);
  if (!seen) {
    Fail("orskapi event", "none within the wait");
  }
  printf("orskapi event %s\n", g_event);
  ENTRY(g_orskapi, TlmCloseForwarder)(forwarder);
  ENTRY(g_orskapi, TlmClose)(connection);
  ENTRY(g_orskapi, TlmUninit)();
  dlclose(g_orskapi);
}

/* ---- libPelmora.so ------------------------------------------------------------------------- */

static void OnPelmoraLog(uint32_t level, const char* subsystem, const char* message) {
  (void)subsystem;
  if (level >= 3) {
    fprintf(stderr, "log pelmora %u: %s\n", level, message);
  }
}

static void OnAsset(asset_event_t* record) {
  pthread_mutex_lock(&g_mutex);
  if (!g_assetSeen) {
    g_assetMemory = record->memoryBytes;
    g_assetSeen = true;
    pthread_cond_broadcast(&g_changed);
  }
  pthread_mutex_unlock(&g_mutex);
}

static void UsePelmora(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    Fail("dlopen libPelmora.so", dlerror());
  }
  printf("pelmora loaded\n");
  ENTRY(library, registerLogsCollectorCallback)(OnPelmoraLog);
  ENTRY(library, registerAssetEventsCallback)(OnAsset, 1);
  pthread_mutex_lock(&g_mutex);
  const bool seen = AwaitLocked(&g_assetSeen);
  pthread_mutex_unlock(&g_mutex);
  ENTRY(library, unregisterAssetEventsCallback)();
  ENTRY(library, unregisterLogsCollectorCallback)();
  if (!seen) {
    Fail("pelmora asset", "none within the wait");
  }
  printf("pelmora asset memory=%llu\n", (unsigned long long)g_assetMemory);
  dlclose(library);
}

/* ---- main ---------------------------------------------------------------------------------- */

static void DropTo(const char* text) {
  char* end = NULL;
  const unsigned long uid = strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0') {
    Fail("-u", "not a number");
  }
  const struct passwd* entry = getpwuid((uid_t)uid);
  const gid_t gid = entry != NULL ? entry->pw_gid : (gid_t)uid;
  if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid((uid_t)uid) != 0) {
    Fail("setuid", strerror(errno));
  }
  /* A process that changed its credentials cannot be traced by its own user, and the leak
   * checker of the sanitizer builds attaches to the process's threads at exit. */
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-u") == 0) {
    DropTo(argv[2]);
    first = 3;
  }
  if (argc - first < 2) {
    fprintf(stderr, "usage: %s [-u <uid>] <liborskapi.so> <libPelmora.so> [<library> ...]\n",
            argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (getenv("GLIBC_TUNABLES") != NULL) {
    Fail("environment", "GLIBC_TUNABLES is set; the host must run with the defaults");
  }
  printf("user %u\n", (unsigned)getuid());

  InitCondition();
  pthread_t threads[kHostThreads];
  for (int i = 0; i < kHostThreads; ++i) {
    if (pthread_create(&threads[i], NULL, HostThread, NULL) != 0) {
      Fail("pthread_create", strerror(errno));
    }
  }
  printf("threads %d\n", kHostThreads);
  for (int i = first + 2; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == NULL) {
      Fail("dlopen", dlerror());
    }
    printf("loaded %s\n", argv[i]);
  }

  UseOrskapi(argv[first]);
  UsePelmora(argv[first + 1]);

  pthread_mutex_lock(&g_mutex);
  g_stopThreads = true;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  for (int i = 0; i < kHostThreads; ++i) {
    pthread_join(threads[i], NULL);
  }
  printf("done\n");
  return 0;
}
