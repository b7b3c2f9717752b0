/*
 * The busy children of the resource-consumer test, each one kind of use of the machine. Each ends
 * by itself once the end of the pipe it was given as descriptor 3 is reached (its host has
 * gone), and after two minutes in any case.
 *
 *   pelmora-consumer-child burn                  keep one processor busy
 *   pelmora-consumer-child hum <MiB> <percent>   hold that much touched memory and spend that
 *                                                share of one processor's time, in 200 ms steps
 *   pelmora-consumer-child write <file> <MiB>    write the file in 5 MiB steps, one a second,
 *                                                each flushed to the disk, from a small buffer
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static struct timespec g_started;

static long long Nanoseconds(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int ShouldEnd(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct pollfd lifeline = {3, POLLIN, 0};
  return poll(&lifeline, 1, 0) != 0 || now.tv_sec - g_started.tv_sec > 120;
}

static void Pause(long milliseconds) {
  struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

/* Spends `nanoseconds` of this thread's CPU time. */
static void Spin(long long nanoseconds) {
  const long long until = Nanoseconds(CLOCK_THREAD_CPUTIME_ID) + nanoseconds;
  volatile unsigned long sink = 0;
  while (Nanoseconds(CLOCK_THREAD_CPUTIME_ID) < until) {
    for (int i = 0; i < 10000; ++i) {
      sink = sink + (unsigned long)i;
    }
  }
}

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &g_started);
  if (argc >= 2 && strcmp(argv[1], "burn") == 0) {
    while (!ShouldEnd()) {
      Spin(10000000);
    }
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "hum") == 0) {
    const size_t bytes = (size_t)atol(argv[2]) << 20;
    const long percent = atol(argv[3]);
    char* memory = malloc(bytes);
    if (memory == NULL) {
      return 1;
    }
    memset(memory, 1, bytes);
    while (!ShouldEnd()) {
      Spin(200000000LL * percent / 100);
      Pause(200 - 200 * percent / 100);
    }
    free(memory);
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "write") == 0) {
    const long steps = atol(argv[3]) / 5;
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return 1;
    }
    static char block[64 * 1024];
    memset(block, 'w', sizeof(block));
    for (long step = 0; step < steps && !ShouldEnd(); ++step) {
      for (int i = 0; i < (5 << 20) / (int)sizeof(block); ++i) {
        if (write(fd, block, sizeof(block)) != (ssize_t)sizeof(block)) {
          return 1;
        }
      }
      fsync(fd);
      Pause(1000);
    }
    close(fd);
    unlink(argv[2]);
    while (!ShouldEnd()) {
      Pause(100);
    }
    return 0;
  }
  return 2;
}
