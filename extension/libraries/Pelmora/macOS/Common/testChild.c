/* A child for the process tests: it waits, with whatever arguments it was given, until it is
   ended. */
#include <unistd.h>

int main(void) {
  for (;;) {
    pause();
  }
}
