/*
 * A C host of libPelmora.so for the inventory sources (application changes, system updates,
 * unresponsive applications) and the report sources (kernel panics, application crashes and
 * hangs), as an outside program uses them: it loads the library with
 * dlopen, runs initMainLoop on its main thread (the unresponsive records arrive on the main
 * queue) and runs the commands of its command line, in order, on a second thread; after the
 * last one it ends the loop and exits. Every record is printed as one line on standard output.
 *
 *   pelmora-inventory-host <library> <command> [<command> ...]
 *
 * Commands:
 *   collect                       print each module log line as "log <level> <message>"
 *   appchange <cache> <seconds>   registerAppChangeEventsCallback; each record as
 *                                 "appchange method=M path=P name=N version=V short=S copyright=C"
 *   appchange-stop                unregisterAppChangeEventsCallback
 *   sysupdate <cache> <seconds>   registerSystemUpdateEventsCallback; each record as
 *                                 "sysupdate type=T title=T revision=R timestamp=MS"
 *   sysupdate-stop                unregisterSystemUpdateEventsCallback
 *   unresponsive                  registerAppUnresponsiveEventsCallback; each record as
 *                                 "unresponsive pid=P application=A appPath=P user=U version=V
 *                                 publisher=P duration=D"
 *   unresponsive-stop             unregisterAppUnresponsiveEventsCallback
 *   syscrash <cache> <seconds>    registerSystemCrashEventsCallback; each record as
 *                                 "syscrash path=P version=V process=P timestamp=MS trace=T"
 *                                 (line feeds of the trace as "\n")
 *   syscrash-stop                 unregisterSystemCrashEventsCallback
 *   appcrash <cache> <seconds>    registerAppCrashEventsCallback; each record as
 *                                 "appcrash application=A appPath=P crashTime=MS version=V
 *                                 publisher=P user=U module=M modulePath=P moduleVersion=V
 *                                 moduleTimeStamp=MS appTimeStamp=MS"
 *   appcrash-stop                 unregisterAppCrashEventsCallback
 *   apphang <cache> <seconds>     registerAppHangEventsCallback; each record as
 *                                 "apphang application=A version=V appPath=P publisher=P
 *                                 duration=MS"
 *   apphang-stop                  unregisterAppHangEventsCallback
 *   user <name> | user-null       userSwitched
 *   await <path>                  wait until the path exists (at most 60 s): "awaited <path>"
 *   sleep <milliseconds>          wait that long
 *   print <text>                  print the text
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "Common/Pelmora.h"
#include "hostSupport.h"

static int g_count;
static char** g_commands;
static int g_status;
static _Atomic int g_loopDone;

static void AppChange(app_change_event_t* e) {
  printf("appchange method=%u path=%s name=%s version=%s short=%s copyright=%s\n", e->method,
         e->path, e->name, e->version, e->short_version, e->copy_right);
}

static void SystemUpdate(system_update_event_t* e) {
  printf("sysupdate type=%u title=%s revision=%s timestamp=%llu\n", e->type, e->title,
         e->revisionNumber, (unsigned long long)e->timestamp);
}

static void Unresponsive(app_unresponsive_event_t* e) {
  printf("unresponsive pid=%u application=%s appPath=%s user=%s version=%s publisher=%s "
         "duration=%llu\n",
         e->pid, e->application, e->appPath, e->user, e->version, e->publisher,
         (unsigned long long)e->duration);
}

static void SystemCrash(system_crash_event_t* e) {
  flockfile(stdout);
  printf("syscrash path=%s version=%s process=%s timestamp=%llu trace=", e->crashPath, e->version,
         e->process, (unsigned long long)e->timestamp);
  for (const char* c = e->stackTrace; *c != '\0'; ++c) {
    if (*c == '\n') {
      fputs("\\n", stdout);
    } else {
      putchar(*c);
    }
  }
  putchar('\n');
  funlockfile(stdout);
}

static void AppCrash(app_crash_event_t* e) {
  printf("appcrash application=%s appPath=%s crashTime=%llu version=%s publisher=%s user=%s "
         "module=%s modulePath=%s moduleVersion=%s moduleTimeStamp=%llu appTimeStamp=%llu\n",
         e->application, e->appPath, (unsigned long long)e->crashTime, e->version, e->publisher,
         e->user, e->module, e->modulePath, e->moduleVersion,
         (unsigned long long)e->moduleTimeStamp, (unsigned long long)e->appTimeStamp);
}

static void AppHang(app_hang_event_t* e) {
  printf("apphang application=%s version=%s appPath=%s publisher=%s duration=%llu\n",
         e->application, e->version, e->appPath, e->publisher, (unsigned long long)e->duration);
}

static void Await(const char* path) {
  struct stat st;
  for (int i = 0; i < 6000; ++i) {
    if (lstat(path, &st) == 0) {
      printf("awaited %s\n", path);
      return;
    }
    PauseMs(10);
  }
  printf("await timed out %s\n", path);
  g_status = 4;
}

static void* RunCommands(void* unused) {
  (void)unused;
  for (int i = 0; i < g_count && g_status == 0; ++i) {
    const char* c = g_commands[i];
    const int more = g_count - i - 1;
    if (strcmp(c, "collect") == 0) {
      ENTRY(registerLogsCollectorCallback)(LogCollector);
    } else if (strcmp(c, "appchange") == 0 && more >= 2) {
      ENTRY(registerAppChangeEventsCallback)(AppChange, g_commands[i + 1],
                                             (uint32_t)strtoul(g_commands[i + 2], NULL, 10));
      i += 2;
    } else if (strcmp(c, "appchange-stop") == 0) {
      ENTRY(unregisterAppChangeEventsCallback)();
    } else if (strcmp(c, "sysupdate") == 0 && more >= 2) {
      ENTRY(registerSystemUpdateEventsCallback)(SystemUpdate, g_commands[i + 1],
                                                (uint32_t)strtoul(g_commands[i + 2], NULL, 10));
      i += 2;
    } else if (strcmp(c, "sysupdate-stop") == 0) {
      ENTRY(unregisterSystemUpdateEventsCallback)();
    } else if (strcmp(c, "unresponsive") == 0) {
      ENTRY(registerAppUnresponsiveEventsCallback)(Unresponsive, 1);
    } else if (strcmp(c, "unresponsive-stop") == 0) {
      ENTRY(unregisterAppUnresponsiveEventsCallback)();
    } else if (strcmp(c, "syscrash") == 0 && more >= 2) {
      ENTRY(registerSystemCrashEventsCallback)(SystemCrash, g_commands[i + 1],
                                               (uint32_t)strtoul(g_commands[i + 2], NULL, 10));
      i += 2;
    } else if (strcmp(c, "syscrash-stop") == 0) {
      ENTRY(unregisterSystemCrashEventsCallback)();
    } else if (strcmp(c, "appcrash") == 0 && more >= 2) {
      ENTRY(registerAppCrashEventsCallback)(AppCrash, g_commands[i + 1],
                                            (uint32_t)strtoul(g_commands[i + 2], NULL, 10));
      i += 2;
    } else if (strcmp(c, "appcrash-stop") == 0) {
      ENTRY(unregisterAppCrashEventsCallback)();
    } else if (strcmp(c, "apphang") == 0 && more >= 2) {
      ENTRY(registerAppHangEventsCallback)(AppHang, g_commands[i + 1],
                                           (uint32_t)strtoul(g_commands[i + 2], NULL, 10));
      i += 2;
    } else if (strcmp(c, "apphang-stop") == 0) {
      ENTRY(unregisterAppHangEventsCallback)();
    } else if (strcmp(c, "user") == 0 && more >= 1) {
      ENTRY(userSwitched)(g_commands[++i]);
    } else if (strcmp(c, "user-null") == 0) {
      ENTRY(userSwitched)(NULL);
    } else if (strcmp(c, "await") == 0 && more >= 1) {
      Await(g_commands[++i]);
    } else if (strcmp(c, "sleep") == 0 && more >= 1) {
      PauseMs(strtol(g_commands[++i], NULL, 10));
    } else if (strcmp(c, "print") == 0 && more >= 1) {
      printf("%s\n", g_commands[++i]);
    } else {
      printf("unknown command %s\n", c);
      g_status = 2;
    }
  }
  /* Until the loop has returned: an exit that comes before the loop has begun ends nothing. */
  while (!g_loopDone) {
    ENTRY(exitMainLoop)();
    PauseMs(10);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (CheckUsage(argc, argv, "<library> <command> ...") != 0) {
    return 2;
  }
  if (LoadLibrary(argv[1]) != 0) {
    return 3;
  }
  g_count = argc - 2;
  g_commands = argv + 2;
  pthread_t runner;
  pthread_create(&runner, NULL, RunCommands, NULL);
  ENTRY(initMainLoop)();
  g_loopDone = 1;
  pthread_join(runner, NULL);
  printf("host done\n");
  return g_status;
}
