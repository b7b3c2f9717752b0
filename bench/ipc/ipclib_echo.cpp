// A small demonstration of the IPC library: an echo server on an endpoint
// GUID, and its client.
//
//   ipclib_echo serve <GUID>            listens until SIGINT or SIGTERM and
//                                       sends every message back on its stream
//   ipclib_echo send <GUID> <text>...   opens a stream, sends each text, prints
//                                       each echo, and closes
//
// The endpoint's socket is "/var/tmp/tvn-ipclib-<GUID>/socket", under
// TLM_ROOT when that is set. The client exits with 0 when every echo came
// back unchanged within 5 seconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"

namespace {

using namespace quelt::ipc;

bool parseGuid(const std::string& text, _GUID& guid) {
  unsigned d1, d2, d3, b[8];
  char tail;
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                  &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11) {
    return false;
  }
  guid.Data1 = d1;
  guid.Data2 = static_cast<uint16_t>(d2);
  guid.Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

int serve(const _GUID& ep) {
  // The signals are taken synchronously below; the library's threads must
  // not receive them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto lib = TvIpclib::makeTvIpclib();
  if (lib->init(flagsOf<TvIpclibFlag>(2)) != TvIpcStatusCode::Success)
    return 1;
  auto listener = lib->listen(
      ep, flagsOf<TvIpclibListenerFlag>(0x20), [](std::shared_ptr<TvIpclibStream> stream) {
        std::printf("stream \"%s\" from pid %u, user %s\n", stream->getName().c_str(),
                    stream->getPeerProcessId(), stream->getClientProcessUsername().c_str());
        std::fflush(stdout);
        (void)stream->accept({}, [](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
          auto s = msg->getStream();
          if (msg->getSize() == 0) {
            (void)s->close();  // the end of the stream
            return;
          }
          // The library sends from the caller's buffer: the copy lives until
          // the completion.
          auto copy = std::make_shared<std::string>(reinterpret_cast<const char*>(msg->getBuffer()),
                                                    msg->getSize());
          (void)s->send({}, static_cast<unsigned>(copy->size()),
                        reinterpret_cast<const unsigned char*>(copy->data()),
                        [copy](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) {});
        });
      });
  if (!listener) {
    std::fprintf(stderr, "listen failed: %s\n", TvIpcStatusCodeName(listener.error()).data());
    (void)lib->uninit();
    return 1;
  }
  (void)(*listener)->accepting();
  std::printf("listening on %s\n", guidToString(ep).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*listener)->close();
  return lib->uninit() == TvIpcStatusCode::Success ? 0 : 1;
}

int send(const _GUID& ep, const std::vector<std::string>& texts) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> echoes;
  bool ended = false;
  auto lib = TvIpclib::makeTvIpclib();
  if (lib->init(flagsOf<TvIpclibFlag>(2)) != TvIpcStatusCode::Success)
    return 1;
  auto stream = lib->connect(
      ep, quelt::PlatformString("echo-client"), flagsOf<TvIpclibStreamFlag>(0x21),
      [&](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
        std::lock_guard<std::mutex> lock(mutex);
        if (msg->getSize() == 0) {
          ended = true;
          (void)msg->getStream()->close();
        } else {
          echoes.emplace_back(reinterpret_cast<const char*>(msg->getBuffer()), msg->getSize());
        }
        cv.notify_all();
      });
  if (!stream) {
    std::fprintf(stderr, "connect failed: %s\n", TvIpcStatusCodeName(stream.error()).data());
    (void)lib->uninit();
    return 1;
  }
  (void)(*stream)->completeConnect();
  int rc = 0;
  for (const std::string& text : texts) {
    if (!(*stream)->send({}, static_cast<unsigned>(text.size()),
                         reinterpret_cast<const unsigned char*>(text.data()),
                         [](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) {})) {
      std::fprintf(stderr, "send refused\n");
      rc = 1;
      break;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return !echoes.empty() || ended; }) ||
        echoes.empty()) {
      std::fprintf(stderr, "no echo\n");
      rc = 1;
      break;
    }
    std::printf("echo: %s\n", echoes.front().c_str());
    if (echoes.front() != text)
      rc = 1;
    echoes.pop_front();
  }
  std::fflush(stdout);
  (void)(*stream)->close();
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; });
  }
  (void)lib->uninit();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  _GUID ep;
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0 && parseGuid(argv[2], ep)) {
    return serve(ep);
  }
  if (argc >= 4 && std::strcmp(argv[1], "send") == 0 && parseGuid(argv[2], ep)) {
    return send(ep, std::vector<std::string>(argv + 3, argv + argc));
  }
  std::fprintf(stderr,
               "usage: %s serve <GUID>\n"
               "       %s send <GUID> <text>...\n",
               argv[0], argv[0]);
  return 2;
}
