/*
 * A small C host of libPelmora.so for the device-performance and asset kinds: it loads the
 * library with dlopen, finds the entry points with dlsym and runs the commands of its command
 * line in order, printing one line per record on standard output (the module's unified log
 * goes to standard error).
 *
 *   pelmora-perf-host <library> <command> [<command> ...]
 *
 * Commands:
 *   collect                      install a collector that prints "collector <level> <message>"
 *   perf <interval>              registerDevicePerfEventsCallback; each record prints a "perf"
 *                                line, the first one also the processor lines of /proc/stat
 *                                ("proc-stat <line>") and /proc/meminfo ("proc-meminfo <line>")
 *                                as they are when it arrives
 *   perf-other <interval>        the same with a callback that prints "other-perf" lines
 *   perf-null <interval>         the same with a NULL callback
 *   unperf                       unregisterDevicePerfEventsCallback
 *   asset <interval> | unasset   registerAssetEventsCallback / unregisterAssetEventsCallback;
 *                                each record prints an "asset" line
 *   asset-null <interval>        the same with a NULL callback
 *   await <kind> <count> <s>     waits up to <s> seconds until <count> records of <kind> (perf,
 *                                other-perf, asset, or error: collector lines of level 4) have
 *                                come; prints "timeout <kind>" when they have not
 *   pause <ms>                   lets that much time pass (to show that nothing comes)
 *   smc <key>                    the exported SMCGetCPUTemperature: "smc <key> <read> <degrees>"
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Common/Pelmora.h"
#include "hostSupport.h"
#include "External/SMC.h"

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_arrived = PTHREAD_COND_INITIALIZER;
static unsigned g_perf, g_otherPerf, g_asset, g_errors;

static void Count(unsigned* counter) {
  pthread_mutex_lock(&g_mutex);
  ++*counter;
  pthread_cond_broadcast(&g_arrived);
  pthread_mutex_unlock(&g_mutex);
}

static void Collector(uint32_t level, const char* subsystem, const char* message) {
  (void)subsystem;
  printf("collector %u %s\n", level, message);
  if (level == 4) {
    Count(&g_errors);
  }
}

/* The lines of a /proc file that start with `prefix`, each printed after `label`. */
static void PrintProc(const char* path, const char* label, const char* prefix) {
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    printf("%s unreadable\n", label);
    return;
  }
  char line[512];
  while (fgets(line, sizeof(line), file) != NULL) {
    if (strncmp(line, prefix, strlen(prefix)) == 0) {
      printf("%s %s", label, line);
    }
  }
  fclose(file);
}

static void PrintPerf(const char* kind, const device_perf_event_t* r) {
  const gpu_utilization_t* gpu = &r->gpu_utilization[0];
  const battery_info_t* battery = &r->battery_info[0];
  flockfile(stdout);
  printf("%s cpu=%.3f,%.3f,%.3f,%.3f gpus=%u gpu0=%s|%u|%u|%llu|%u|%u net=%u,%u "
         "disk=%llu,%llu,%llu,%llu,%.2f mem=%llu,%llu,%.2f,%.2f temp=%llu batteries=%u "
         "bat0=%s|%llu|%.2f|%.2f\n",
         kind, r->cpu_utilization.user_percent, r->cpu_utilization.idle_percent,
         r->cpu_utilization.system_percent, r->cpu_utilization.total_time, r->gpu_count,
         gpu->model, gpu->vendor_id, gpu->device_id, (unsigned long long)gpu->total_memory,
         gpu->integrated, gpu->utilization, r->network_info.in_errors, r->network_info.out_errors,
         (unsigned long long)r->disk_info.read_frequency,
         (unsigned long long)r->disk_info.write_frequency,
         (unsigned long long)r->disk_info.read_speed,
         (unsigned long long)r->disk_info.write_speed, r->disk_info.total_free_space,
         (unsigned long long)r->memory_info.total_physical,
         (unsigned long long)r->memory_info.committed_bytes_in_use, r->memory_info.usage_percent,
         r->memory_info.paging_file_usage, (unsigned long long)r->thermal_info.cpu_temperature,
         r->battery_count, battery->serial_no, (unsigned long long)battery->capacity_remaining,
         battery->charge_rate, battery->discharge_rate);
  funlockfile(stdout);
}

static void Perf(device_perf_event_t* record) {
  PrintPerf("perf", record);
  pthread_mutex_lock(&g_mutex);
  const bool first = g_perf == 0;
  pthread_mutex_unlock(&g_mutex);
  if (first) {
    PrintProc("/proc/stat", "proc-stat", "cpu");
    PrintProc("/proc/meminfo", "proc-meminfo", "");
  }
  Count(&g_perf);
}

static void OtherPerf(device_perf_event_t* record) {
  PrintPerf("other-perf", record);
  Count(&g_otherPerf);
}

static void Asset(asset_event_t* r) {
  printf("asset memory=%llu processor=%s firmware=%s systemType=%s timeZone=%s free=%.2f "
         "percent=%.2f\n",
         (unsigned long long)r->memoryBytes, r->processor, r->firmwareVersion, r->systemType,
         r->timeZone, r->diskFreeSpace, r->diskFreeSpacePercentage);
  Count(&g_asset);
}

static unsigned* Counter(const char* kind) {
  if (strcmp(kind, "perf") == 0) return &g_perf;
  if (strcmp(kind, "other-perf") == 0) return &g_otherPerf;
  if (strcmp(kind, "asset") == 0) return &g_asset;
  if (strcmp(kind, "error") == 0) return &g_errors;
  return NULL;
}

static void Await(const char* kind, unsigned count, long seconds) {
  unsigned* counter = Counter(kind);
  if (counter == NULL) {
    printf("unknown kind %s\n", kind);
    return;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  pthread_mutex_lock(&g_mutex);
  int waited = 0;
  while (*counter < count && waited != ETIMEDOUT) {
    waited = pthread_cond_timedwait(&g_arrived, &g_mutex, &deadline);
  }
  const bool arrived = *counter >= count;
  pthread_mutex_unlock(&g_mutex);
  if (!arrived) {
    printf("timeout %s\n", kind);
  }
}

static uint32_t FourCharacters(const char* text) {
  uint32_t key = 0;
  for (int i = 0; i < 4 && text[i] != '\0'; ++i) {
    key = (key << 8) | (uint8_t)text[i];
  }
  return key;
}

static int Run(int count, char** commands) {
  for (int i = 0; i < count; ++i) {
    const char* command = commands[i];
    const bool hasArgument = i + 1 < count;
    if (strcmp(command, "collect") == 0) {
      ENTRY(registerLogsCollectorCallback)(Collector);
    } else if (strcmp(command, "perf") == 0 && hasArgument) {
      ENTRY(registerDevicePerfEventsCallback)(Perf, (uint32_t)strtoul(commands[++i], NULL, 10));
    } else if (strcmp(command, "perf-other") == 0 && hasArgument) {
      ENTRY(registerDevicePerfEventsCallback)(OtherPerf,
                                              (uint32_t)strtoul(commands[++i], NULL, 10));
    } else if (strcmp(command, "perf-null") == 0 && hasArgument) {
      ENTRY(registerDevicePerfEventsCallback)(NULL, (uint32_t)strtoul(commands[++i], NULL, 10));
    } else if (strcmp(command, "unperf") == 0) {
      ENTRY(unregisterDevicePerfEventsCallback)();
    } else if (strcmp(command, "asset") == 0 && hasArgument) {
      ENTRY(registerAssetEventsCallback)(Asset, (uint32_t)strtoul(commands[++i], NULL, 10));
    } else if (strcmp(command, "asset-null") == 0 && hasArgument) {
      ENTRY(registerAssetEventsCallback)(NULL, (uint32_t)strtoul(commands[++i], NULL, 10));
    } else if (strcmp(command, "unasset") == 0) {
      ENTRY(unregisterAssetEventsCallback)();
    } else if (strcmp(command, "await") == 0 && i + 3 < count) {
      Await(commands[i + 1], (unsigned)strtoul(commands[i + 2], NULL, 10),
            strtol(commands[i + 3], NULL, 10));
      i += 3;
    } else if (strcmp(command, "pause") == 0 && hasArgument) {
      PauseMs(strtol(commands[++i], NULL, 10));
    } else if (strcmp(command, "smc") == 0 && hasArgument) {
      const char* name = commands[++i];
      double degrees = -1;
      const bool read = ENTRY(SMCGetCPUTemperature)(FourCharacters(name), &degrees);
      printf("smc %s %s %.2f\n", name, read ? "true" : "false", degrees);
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
  if (LoadLibrary(argv[1]) != 0) {
    return 3;
  }
  const int status = Run(argc - 2, argv + 2);
  /* The sources stop before the host goes. */
  ENTRY(unregisterDevicePerfEventsCallback)();
  ENTRY(unregisterAssetEventsCallback)();
  dlclose(g_library);
  return status;
}
