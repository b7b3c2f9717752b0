// The administrator's tool: one command line per run, everything it says on standard output,
// exit code 0 on success and 1 on failure. It runs as root only, and checks that before it
// reads or writes anything.
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/standardDescriptors.h"
#include "handler.h"
#include "tollvik.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: one opened while 0, 1 or 2 is closed would be taken
  // for standard input or output.
  if (!quelt::OpenStandardDescriptors()) {
    return 1;
  }
  if (::geteuid() != 0) {
    std::fputs("This tool should run as root\n", stdout);
    return 1;
  }
  // The values typed are in the terminal's encoding.
  ::setlocale(LC_ALL, "");
  // A file that would grow past the process's size limit must fail its write, not end the tool
  // between writing a temporary file and removing it.
  ::signal(SIGXFSZ, SIG_IGN);

  bool success = false;
  {
    tollvik::HandlerFactory factory;
    const tollvik::CommandLineResult result = tollvik::Process(argc, argv, &factory);
    std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    std::fputc('\n', stdout);
    success = result.success;
  }
  return std::fflush(stdout) == 0 && success ? 0 : 1;
}
