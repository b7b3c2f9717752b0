/*
 * A C host of libPelmora.so for the network sources: it can first take the process into a
 * network namespace of its own, then loads the library with dlopen and runs the commands of its
 * command line in order, printing one line per record and result on standard output (the
 * module's unified log goes to standard error).
 *
 *   pelmora-net-host <library> [netns] <command> ...
 *
 *   netns          (first only) a network namespace and mount namespace of its own, with a
 *                  /sys of that namespace and IPv6 duplicate-address detection off; prints
 *                  "netns ready", or "netns unavailable <why>" and ends with status 0
 *   ip <argument> ... ;
 *                  runs the ip tool with the arguments up to ";", prints "ip failed <status>"
 *                  when it fails
 *   collect        a logs collector that prints "log <level> <message>"
 *   register <refresh> <statistics period> <connect delay> <statistics delay>
 *                  registerNetEventsCallback with these seconds
 *   unregister     unregisterNetEventsCallback; prints "unregistered after <ms> ms"
 *   await <count> <text>
 *                  waits, at most 10 seconds, until <count> record lines contain <text>;
 *                  prints "await timeout <count> <text>" and ends with status 4 otherwise
 *   pause <ms>     waits that long (to show that nothing comes)
 *   mark           prints "mark <records so far>"
 *
 * Record lines:
 *   adapter <address> type=<type> desc=<description> maker=<maker> model=<model>
 *           driver=<driver name> problem=<driver problem>
 *   connected|disconnected|reconfigured|statistics <address> type=<type> crumb=<breadcrumb>
 *           ipv4=<addresses> ipv6=<addresses> v4on=<0|1> rx=<bits/s> tx=<bits/s>
 * A NULL text is printed as (null).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Common/Pelmora.h"
#include "hostSupport.h"

extern char** environ;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
enum { kMaxLines = 4096, kLineBytes = 1024 };
static char g_lines[kMaxLines][kLineBytes];
static int g_count;

static const char* Text(const char* text) {
  return text != NULL ? text : "(null)";
}

static void Print(const char* line) {
  pthread_mutex_lock(&g_mutex);
  if (g_count < kMaxLines) {
    snprintf(g_lines[g_count++], kLineBytes, "%s", line);
  }
  printf("%s\n", line);
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

static void OnAdapter(device_network_adapter_t* a) {
  char line[kLineBytes];
  snprintf(line, sizeof(line), "adapter %s type=%s desc=%s maker=%s model=%s driver=%s problem=%d",
           Text(a->physical_address), Text(a->nic_type), Text(a->nic_description),
           Text(a->nic_manufacturer), Text(a->nic_model), Text(a->driver_name), a->driver_problem);
  Print(line);
}

static void OnEvent(net_event_l2_t* e) {
  static const char* kinds[] = {"connected", "disconnected", "reconfigured", "statistics"};
  char line[kLineBytes];
  snprintf(line, sizeof(line), "%s %s type=%s crumb=%s ipv4=%s ipv6=%s v4on=%d rx=%llu tx=%llu",
           e->event_type < 4 ? kinds[e->event_type] : "unknown",
           Text(e->common_info.physical_address), Text(e->common_info.nic_type),
           Text(e->common_info.l2_connection_breadcrumb), Text(e->ip_info.ipv4_addresses),
           Text(e->ip_info.ipv6_addresses), e->ip_info.ipv4_enabled,
           (unsigned long long)e->l2_stats_info.l2_rx_link_speed_bits_ps,
           (unsigned long long)e->l2_stats_info.l2_tx_link_speed_bits_ps);
  Print(line);
}

static double MillisecondsSince(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) * 1000.0 +
         (double)(now.tv_nsec - start->tv_nsec) / 1e6;
}

static void WriteText(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!write(fd, text, strlen(text));
    close(fd);
  }
}

static const char* IpTool(void) {
  static const char* paths[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); ++i) {
    if (access(paths[i], X_OK) == 0) {
      return paths[i];
    }
  }
  return NULL;
}

/* Before the library is loaded: the process has one thread, and every thread the library starts
 * later shares the namespace. */
static int EnterNamespace(void) {
  const char* why = NULL;
  if (geteuid() != 0) {
    why = "not root";
  } else if (IpTool() == NULL) {
    why = "no ip tool";
  } else if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    why = strerror(errno);
  } else if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
             mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
    why = strerror(errno);
  }
  if (why != NULL) {
    printf("netns unavailable %s\n", why);
    return 0;
  }
  WriteText("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
  WriteText("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  printf("netns ready\n");
  return 1;
}

/* Runs the ip tool with commands[first .. ";"); the index of the ";" (or the end). */
static int RunIp(int count, char** commands, int first) {
  int end = first;
  while (end < count && strcmp(commands[end], ";") != 0) {
    ++end;
  }
  char* argv[64];
  int n = 0;
  argv[n++] = (char*)IpTool();
  for (int i = first; i < end && n < 63; ++i) {
    argv[n++] = commands[i];
  }
  argv[n] = NULL;
  pid_t pid = -1;
  int status = -1;
  if (argv[0] != NULL && posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (status != 0) {
    printf("ip failed %d\n", status);
  }
  return end;
}

static int Matching(const char* text) {
  int matching = 0;
  for (int i = 0; i < g_count; ++i) {
    matching += strstr(g_lines[i], text) != NULL;
  }
  return matching;
}

static int Await(int wanted, const char* text) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&g_mutex);
  int result = 0;
  while (Matching(text) < wanted) {
    if (pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) == ETIMEDOUT) {
      result = Matching(text) >= wanted;
      break;
    }
  }
  if (Matching(text) >= wanted) {
    result = 1;
  }
  pthread_mutex_unlock(&g_mutex);
  return result;
}

static int Run(int count, char** commands) {
  for (int i = 0; i < count; ++i) {
    const char* command = commands[i];
    if (strcmp(command, "ip") == 0) {
      i = RunIp(count, commands, i + 1);
    } else if (strcmp(command, "collect") == 0) {
      ENTRY(registerLogsCollectorCallback)(LogCollector);
    } else if (strcmp(command, "register") == 0 && i + 4 < count) {
      ENTRY(registerNetEventsCallback)
      (OnAdapter, OnEvent, strtod(commands[i + 1], NULL), strtod(commands[i + 2], NULL),
       strtod(commands[i + 3], NULL), strtod(commands[i + 4], NULL));
      i += 4;
    } else if (strcmp(command, "unregister") == 0) {
      struct timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      ENTRY(unregisterNetEventsCallback)();
      printf("unregistered after %.0f ms\n", MillisecondsSince(&start));
    } else if (strcmp(command, "await") == 0 && i + 2 < count) {
      const int wanted = atoi(commands[i + 1]);
      if (!Await(wanted, commands[i + 2])) {
        printf("await timeout %d %s\n", wanted, commands[i + 2]);
        return 4;
      }
      i += 2;
    } else if (strcmp(command, "pause") == 0 && i + 1 < count) {
      PauseMs(strtol(commands[++i], NULL, 10));
    } else if (strcmp(command, "mark") == 0) {
      pthread_mutex_lock(&g_mutex);
      printf("mark %d\n", g_count);
      pthread_mutex_unlock(&g_mutex);
    } else {
      printf("unknown command %s\n", command);
      return 2;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (CheckUsage(argc, argv, "<library> [netns] <command> ...") != 0) {
    return 2;
  }
  int first = 2;
  if (argc > 2 && strcmp(argv[2], "netns") == 0) {
    if (!EnterNamespace()) {
      return 0;
    }
    first = 3;
  }
  if (LoadLibrary(argv[1]) != 0) {
    return 3;
  }
  const int status = Run(argc - first, argv + first);
  dlclose(g_library);
  return status;
}
