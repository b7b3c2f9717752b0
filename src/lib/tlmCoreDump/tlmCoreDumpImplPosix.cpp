#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "tlmCoreDump/tlmCoreDump.h"

namespace telemetry {

std::atomic<int32_t> TlmCoreDumpImplPosix::s_panicWithCore{0};

TlmStatus TlmCoreDumpImplPosix::InitCoreDump(const quelt::PlatformString&, int32_t,
                                             int32_t panicWithCore) {
  s_panicWithCore.store(panicWithCore);
  return TlmStatus::Success;
}

void TlmCoreDumpImplPosix::Panic(const quelt::PlatformString& message) {
  QUELT_LOG_PANIC(CoreDumpDiag::s_logger, "{}", message);
  FlushLoggerSinksNow(CoreDumpDiag::s_logger);

  if (s_panicWithCore.load() != 0) {
    // Whatever handler or mask the program set, the abort must end the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGABRT, &action, nullptr);
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
    pthread_kill(pthread_self(), SIGABRT);
    std::abort();  // not reached: the signal is delivered before pthread_kill returns
  }
  // No exit handlers and no static destructors: other threads may still be using them.
  _exit(255);
}

}  // namespace telemetry
