/*
 * A small C host of libPelmora.so, as an outside program uses it: it loads the library with
 * dlopen, finds every entry point with dlsym and runs the commands of its command line in order,
 * printing one line per result on standard output (the module's unified log goes to standard
 * error). Written in C, so that it also shows that the module's headers are C.
 *
 *   pelmora-host <library> <command> [<command> ...]
 *
 * Commands:
 *   collect                          install a collector that prints
 *                                    "collector <level> <subsystem> <message>"
 *   uncollect                        remove it
 *   native <level> <subsystem> <category> <message>
 *                                    nativeLog; the word NULL passes a null pointer
 *   osinfo | deviceinfo | boottime | shutdowntime
 *                                    a getter; "<name> false", or "<name> true <fields>"
 *   osinfo-null | deviceinfo-null | boottime-null | shutdowntime-null
 *                                    the getter with a NULL pointer: "<name> true|false"
 *   user <name> | user-null          userSwitched
 *   mainloop                         initMainLoop on this thread; a second thread calls
 *                                    exitMainLoop as soon as the loop has logged its start;
 *                                    prints "mainloop returned after <ms> ms"
 *   process | unprocess              register (unregister) the process kind, then print
 *                                    "registered process" ("unregistered process"); each record
 *                                    is printed as "process <type> audit=.. pid=.. ..."
 *   users | unusers                  the same for the user kind ("user-event <type> uid=.. ...")
 *   services <folder> <interval> | unservices
 *                                    the same for the service kind ("service <type> ...")
 *   await <fifo>                     waits until a line is written into the FIFO, then prints
 *                                    "awaited <line>": the test's way to say "go on"
 */
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Common/Pelmora.h"
#include "hostSupport.h"

static sem_t g_loopStarted;

static const char* Argument(const char* text) { return strcmp(text, "NULL") == 0 ? NULL : text; }

static const char* Shown(const char* text) { return text == NULL ? "(null)" : text; }

/* One line per record; the callbacks may run on several threads at once, and the stream's own
 * lock keeps a line whole against the collector's lines too. */

static void PrintProcess(process_event_t* e) {
  flockfile(stdout);
  printf("process %u audit=%u pid=%u ppid=%u uid=%u ruid=%u sid=%u exit=%d path=%s argc=%u argv=",
         e->eventType, e->auditEventType, e->pid, e->ppid, e->uid, e->ruid, e->sid, e->exitCode,
         Shown(e->path), e->argc);
  for (uint32_t i = 0; i < e->argc; ++i) {
    printf("%s%s", i == 0 ? "" : "|", Shown(e->argv[i]));
  }
  printf(" user=%s copyright=%s version=%s\n", Shown(e->user), Shown(e->copyright),
         Shown(e->shortVersion));
  funlockfile(stdout);
}

static void PrintUser(user_event_t* e) {
  flockfile(stdout);
  printf("user-event %u uid=%u sid=%u loginWindow=%u userKnown=%u user=%s\n", e->eventType,
         e->uid, e->sid, e->loginWindow, e->userKnown, Shown(e->user));
  funlockfile(stdout);
}

static void PrintService(service_event_t* e) {
  flockfile(stdout);
  printf("service %u service=%s program=%s user=%s pid=%u timestamp=%s\n", e->eventType,
         Shown(e->service), Shown(e->program), Shown(e->user), e->pid,
         e->timestamp > 0 ? "set" : "0");
  funlockfile(stdout);
}

/* Blocks until a line is written into the FIFO at `path`. */
static void Await(const char* path) {
  char line[256] = "";
  FILE* fifo = fopen(path, "r");
  if (fifo != NULL) {
    if (fgets(line, sizeof(line), fifo) != NULL) {
      line[strcspn(line, "\n")] = '\0';
    }
    fclose(fifo);
  }
  printf("awaited %s\n", line);
}

static void Collector(uint32_t level, const char* subsystem, const char* message) {
  printf("collector %u %s %s\n", level, subsystem, message);
  if (strcmp(message, "::initMainLoop") == 0) {
    sem_post(&g_loopStarted);
  }
}

static void* EndLoop(void* unused) {
  (void)unused;
  while (sem_wait(&g_loopStarted) != 0) {
  }
  printf("calling exitMainLoop\n");
  ENTRY(exitMainLoop)();
  return NULL;
}

static double MillisecondsSince(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) * 1000.0 +
         (double)(now.tv_nsec - start->tv_nsec) / 1e6;
}

static int Run(int count, char** commands) {
  for (int i = 0; i < count; ++i) {
    const char* command = commands[i];
    if (strcmp(command, "collect") == 0) {
      ENTRY(registerLogsCollectorCallback)(Collector);
    } else if (strcmp(command, "uncollect") == 0) {
      ENTRY(unregisterLogsCollectorCallback)();
    } else if (strcmp(command, "native") == 0 && i + 4 < count) {
      ENTRY(nativeLog)((uint32_t)strtoul(commands[i + 1], NULL, 10), Argument(commands[i + 2]),
                       Argument(commands[i + 3]), Argument(commands[i + 4]));
      i += 4;
    } else if (strcmp(command, "osinfo") == 0) {
      os_info_t info;
      memset(&info, 0x55, sizeof(info));
      if (ENTRY(getOSInfo)(&info)) {
        printf("osinfo true name=%s version=%s major=%u minor=%u\n", info.name, info.version,
               info.major, info.minor);
      } else {
        printf("osinfo false\n");
      }
    } else if (strcmp(command, "deviceinfo") == 0) {
      device_info_t info;
      memset(&info, 0x55, sizeof(info));
      if (ENTRY(getDeviceInfo)(&info)) {
        printf("deviceinfo true vendor=%s|model=%s|serial=%s|computerName=%s|processor=%s|"
               "systemType=%s|memory=%llu\n",
               info.vendor, info.model, info.serial, info.computerName, info.processor,
               info.systemType, (unsigned long long)info.memory);
      } else {
        printf("deviceinfo false\n");
      }
    } else if (strcmp(command, "boottime") == 0 || strcmp(command, "shutdowntime") == 0) {
      uint64_t time = 12345;
      const bool found = command[0] == 'b' ? ENTRY(getBootTime)(&time)
                                           : ENTRY(getShutdownTime)(&time);
      printf("%s %s %llu\n", command, found ? "true" : "false", (unsigned long long)time);
    } else if (strcmp(command, "osinfo-null") == 0) {
      printf("%s %s\n", command, ENTRY(getOSInfo)(NULL) ? "true" : "false");
    } else if (strcmp(command, "deviceinfo-null") == 0) {
      printf("%s %s\n", command, ENTRY(getDeviceInfo)(NULL) ? "true" : "false");
    } else if (strcmp(command, "boottime-null") == 0) {
      printf("%s %s\n", command, ENTRY(getBootTime)(NULL) ? "true" : "false");
    } else if (strcmp(command, "shutdowntime-null") == 0) {
      printf("%s %s\n", command, ENTRY(getShutdownTime)(NULL) ? "true" : "false");
    } else if (strcmp(command, "user") == 0 && i + 1 < count) {
      ENTRY(userSwitched)(commands[++i]);
    } else if (strcmp(command, "user-null") == 0) {
      ENTRY(userSwitched)(NULL);
    } else if (strcmp(command, "mainloop") == 0) {
      ENTRY(registerLogsCollectorCallback)(Collector);
      pthread_t ender;
      pthread_create(&ender, NULL, EndLoop, NULL);
      struct timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      ENTRY(initMainLoop)();
      printf("mainloop returned after %.0f ms\n", MillisecondsSince(&start));
      pthread_join(ender, NULL);
    } else if (strcmp(command, "process") == 0) {
      ENTRY(registerProcessEventsCallback)(PrintProcess);
      printf("registered process\n");
    } else if (strcmp(command, "unprocess") == 0) {
      ENTRY(unregisterProcessEventsCallback)();
      printf("unregistered process\n");
    } else if (strcmp(command, "users") == 0) {
      ENTRY(registerUserEventsCallback)(PrintUser);
      printf("registered users\n");
    } else if (strcmp(command, "unusers") == 0) {
      ENTRY(unregisterUserEventsCallback)();
      printf("unregistered users\n");
    } else if (strcmp(command, "services") == 0 && i + 2 < count) {
      ENTRY(registerServiceEventsCallback)(PrintService, commands[i + 1],
                                           (uint32_t)strtoul(commands[i + 2], NULL, 10));
      i += 2;
      printf("registered services\n");
    } else if (strcmp(command, "unservices") == 0) {
      ENTRY(unregisterServiceEventsCallback)();
      printf("unregistered services\n");
    } else if (strcmp(command, "await") == 0 && i + 1 < count) {
      Await(commands[++i]);
    } else {
      printf("unknown command %s\n", command);
      return 2;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (CheckUsage(argc, argv, "<library> <command> ...") != 0) {
    return 2;
  }
  sem_init(&g_loopStarted, 0, 0);
  if (LoadLibrary(argv[1]) != 0) {
    return 3;
  }
  const int status = Run(argc - 2, argv + 2);
  dlclose(g_library);
  return status;
}
