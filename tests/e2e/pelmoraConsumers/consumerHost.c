/*
 * A C host of libPelmora.so for the resource-consumer source, as an outside program uses it: it
 * loads the library with dlopen, starts the programs it is told to as its own children and runs
 * the commands of its command line in order. Every report is printed as lines on standard
 * output, together with the CPU ticks each child has used so far. Its children are killed when
 * it ends, and end by themselves when it has gone. It is meant to run under a first process of
 * its own process-id space, which adopts the children.
 *
 *   pelmora-consumer-host <library> <command> [<command> ...]
 *
 * Commands:
 *   collect                        print each module log line as "log <level> <message>"
 *   register <snapshot> <report>   registerResourceConsumerEventsCallback; each report as
 *                                  "report timestamp=T wall=W elapsed=MS count=N rest-zero=0|1
 *                                  device-zero=0|1", one "entry <i> package=P user=U processes=N
 *                                  cpu=C memory=M disk=D net=B gpu=G0,G1,G2" line per entry, one
 *                                  "child <name> pid=P ticks=T" line per child, then "end"
 *   unregister                     unregisterResourceConsumerEventsCallback
 *   spawn <name> <n> <program> <argument>...
 *                                  start a child with the n words (1 to 4) of its command
 *                                  line, the program first: "spawned <name> pid=P"
 *   reports <n> <seconds>          wait until n reports have come: "reports <n>", or
 *                                  "reports timed out"
 *   sleep <milliseconds>           wait that long
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Common/Pelmora.h"
#include "hostSupport.h"

#define MAX_CHILDREN 16

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_reports;
static struct timespec g_registered;
static struct {
  char name[64];
  pid_t pid;
} g_children[MAX_CHILDREN];
static int g_childCount;
/* Its write end stays with the host only. */
static int g_lifeline[2];

static long long MillisecondsSince(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)(now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

/* User plus system clock ticks of a process, from the 14th and 15th fields of its "stat". */
static unsigned long long Ticks(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    return 0;
  }
  char text[1024];
  const size_t length = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[length] = '\0';
  const char* rest = strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  if (rest == NULL ||
      sscanf(rest + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &user,
             &system) != 2) {
    return 0;
  }
  return user + system;
}

static int AllZero(const void* bytes, size_t size) {
  const unsigned char* at = bytes;
  for (size_t i = 0; i < size; ++i) {
    if (at[i] != 0) {
      return 0;
    }
  }
  return 1;
}

/* The wall clock's whole seconds now. Not time(), which reads a clock that lags by up to a
 * scheduler tick behind the one the library's readings take: a report made within a tick after
 * a second began would seem to come from before its own reading. */
static long long WallSeconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec;
}

static void Report(resource_consumer_event_t* event) {
  pthread_mutex_lock(&g_mutex);
  const uint32_t count = event->app_resource_consumer_count;
  const uint32_t shown = count < 50 ? count : 50;
  printf("report timestamp=%llu wall=%lld elapsed=%lld count=%u rest-zero=%d device-zero=%d\n",
         (unsigned long long)event->timestamp, WallSeconds(),
         MillisecondsSince(&g_registered), count,
         AllZero(&event->app_resource_consumer[shown],
                 (50 - shown) * sizeof(app_resource_consumer_t)),
         AllZero(&event->device_resource_consumer, sizeof(event->device_resource_consumer)));
  for (uint32_t i = 0; i < shown; ++i) {
    const app_resource_consumer_t* entry = &event->app_resource_consumer[i];
    printf("entry %u package=%s user=%s processes=%u cpu=%.2f memory=%.2f disk=%llu net=%llu "
           "gpu=%.2f,%.2f,%.2f\n",
           i, entry->packageName ? entry->packageName : "(null)",
           entry->user ? entry->user : "(null)", entry->process_count, entry->cpu_usage_percent,
           entry->memory_usage_percent, (unsigned long long)entry->disk_io_bytes_sec,
           (unsigned long long)entry->network_interface_bytes_sec, entry->gpu_usage0,
           entry->gpu_usage1, entry->gpu_usage2);
  }
  for (int i = 0; i < g_childCount; ++i) {
    printf("child %s pid=%d ticks=%llu\n", g_children[i].name, (int)g_children[i].pid,
           Ticks(g_children[i].pid));
  }
  printf("end\n");
  ++g_reports;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

/* Starts the program as a grandchild that leaves this host at once, so that it is adopted by the
 * first process of the process-id space and stands as an application of its own, not as a part
 * of the host. It keeps the read end of the lifeline as descriptor 3, which reaches its end when
 * the host has gone. */
static void Spawn(const char* name, char* const* argv) {
  int channel[2];
  if (pipe(channel) != 0) {
    printf("spawn failed %s\n", name);
    return;
  }
  const pid_t middle = fork();
  if (middle == 0) {
    close(channel[0]);
    const pid_t pid = fork();
    if (pid == 0) {
      close(channel[1]);
      if (g_lifeline[0] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(g_lifeline[0], 3) < 0) {
        _exit(126);
      }
      execv(argv[0], argv);
      _exit(127);
    }
    (void)!write(channel[1], &pid, sizeof(pid));
    _exit(0);
  }
  close(channel[1]);
  pid_t pid = -1;
  if (middle < 0 || read(channel[0], &pid, sizeof(pid)) != (ssize_t)sizeof(pid)) {
    pid = -1;
  }
  close(channel[0]);
  if (middle > 0) {
    waitpid(middle, NULL, 0);
  }
  pthread_mutex_lock(&g_mutex);
  if (pid > 0 && g_childCount < MAX_CHILDREN) {
    snprintf(g_children[g_childCount].name, sizeof(g_children[g_childCount].name), "%s", name);
    g_children[g_childCount].pid = pid;
    ++g_childCount;
  }
  pthread_mutex_unlock(&g_mutex);
  printf("spawned %s pid=%d\n", name, (int)pid);
}

static void WaitForReports(int count, int seconds) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  pthread_mutex_lock(&g_mutex);
  while (g_reports < count) {
    if (pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) != 0) {
      break;
    }
  }
  const int reached = g_reports >= count;
  pthread_mutex_unlock(&g_mutex);
  if (reached) {
    printf("reports %d\n", count);
  } else {
    printf("reports timed out\n");
  }
}

static int Run(int count, char** commands) {
  for (int i = 0; i < count; ++i) {
    const char* command = commands[i];
    const int more = count - i - 1;
    if (strcmp(command, "collect") == 0) {
      ENTRY(registerLogsCollectorCallback)(LogCollector);
    } else if (strcmp(command, "register") == 0 && more >= 2) {
      clock_gettime(CLOCK_MONOTONIC, &g_registered);
      ENTRY(registerResourceConsumerEventsCallback)(
          Report, (uint32_t)strtoul(commands[i + 1], NULL, 10),
          (uint32_t)strtoul(commands[i + 2], NULL, 10));
      i += 2;
    } else if (strcmp(command, "unregister") == 0) {
      ENTRY(unregisterResourceConsumerEventsCallback)();
    } else if (strcmp(command, "spawn") == 0 && more >= 3 && atoi(commands[i + 2]) >= 1 &&
               atoi(commands[i + 2]) <= 4 && more >= 2 + atoi(commands[i + 2])) {
      const int words = atoi(commands[i + 2]);
      char* argv[5] = {NULL, NULL, NULL, NULL, NULL};
      for (int w = 0; w < words; ++w) {
        argv[w] = commands[i + 3 + w];
      }
      Spawn(commands[i + 1], argv);
      i += 2 + words;
    } else if (strcmp(command, "reports") == 0 && more >= 2) {
      WaitForReports(atoi(commands[i + 1]), atoi(commands[i + 2]));
      i += 2;
    } else if (strcmp(command, "sleep") == 0 && more >= 1) {
      PauseMs(strtol(commands[++i], NULL, 10));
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
  if (pipe2(g_lifeline, O_CLOEXEC) != 0) {
    return 3;
  }
  if (LoadLibrary(argv[1]) != 0) {
    return 3;
  }
  const int status = Run(argc - 2, argv + 2);
  pthread_mutex_lock(&g_mutex);
  for (int i = 0; i < g_childCount; ++i) {
    kill(g_children[i].pid, SIGKILL);
  }
  pthread_mutex_unlock(&g_mutex);
  dlclose(g_library);
  return status;
}
