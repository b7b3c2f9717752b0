/* What the C hosts of the native module share: the library each one loads from its command
 * line, the look-up of an entry point (a missing one ends the host with status 3), a log
 * collector that prints each line as "log <level> <message>", a pause, and the start of main
 * (the usage check, line-buffered output, the library loaded). One host program includes it
 * once. */
#ifndef TLM_PELMORA_HOST_SUPPORT_H
#define TLM_PELMORA_HOST_SUPPORT_H

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void* g_library;

static inline void* Find(const char* name) {
  void* symbol = dlsym(g_library, name);
  if (symbol == NULL) {
    printf("missing %s\n", name);
    exit(3);
  }
  return symbol;
}

#define ENTRY(name) ((__typeof__(&name))Find(#name))

static inline void LogCollector(uint32_t level, const char* subsystem, const char* message) {
  (void)subsystem;
  printf("log %u %s\n", level, message);
}

/* Sleeps `ms` milliseconds, through interruptions. */
static inline void PauseMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

/* 0 when the command line names the library (its output then line-buffered), else 2 after the
 * usage line; `arguments` is what follows the program's name in that line. */
static inline int CheckUsage(int argc, char** argv, const char* arguments) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s %s\n", argv[0], arguments);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  return 0;
}

/* 0 once `path` is loaded into g_library, else 3 after a line that says why. */
static inline int LoadLibrary(const char* path) {
  g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (g_library == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    return 3;
  }
  return 0;
}

#endif
