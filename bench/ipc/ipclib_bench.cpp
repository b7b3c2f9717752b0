// Speed and memory of the IPC library between two processes on one machine.
//
// Goals: 512-byte messages one way on one stream at 250,000 or more per
// second; the reference beside it is a plain blocking write/read pair of
// 512-byte frames over a socketpair between the same two kinds of process.
// Also: round-trip latency (p50, p99) of 512-byte messages sent at a steady
// 10,000 per second, and the heap that a link with one idle stream costs: at
// most 16 kB at each end (the client end alone, and both ends together in one
// process, whose difference is the server end).
//
// The peer is this same program started again with "--peer" (a server that
// counts or echoes) or "--socketpair-peer" (the blocking reader). Both run
// under a private TLM_ROOT that this program makes and removes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"

extern char** environ;

namespace {

using namespace quelt::ipc;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrame = 512;
constexpr _GUID kEndpoint{
    0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
constexpr _GUID kLocalEndpoint{
    0x0A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x0A}};

unsigned char g_payload[kFrame];
const unsigned char kFlush[1] = {'F'};

void ignoreCompletion(TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) {}

// ---- The peer process ---------------------------------------------------------

// "sink" streams count messages and answer a 1-byte message with "ok" once
// everything before it has arrived; "echo" streams send every message back.
int runPeer() {
  auto lib = TvIpclib::makeTvIpclib();
  if (lib->init(flagsOf<TvIpclibFlag>(2)) != TvIpcStatusCode::Success)
    return 1;
  auto listener = lib->listen(
      kEndpoint, flagsOf<TvIpclibListenerFlag>(0x20), [](std::shared_ptr<TvIpclibStream> stream) {
        const bool echo = stream->getName() == "echo";
        (void)stream->accept({}, [echo](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
          auto s = msg->getStream();
          if (msg->getSize() == 0) {
            (void)s->close();
          } else if (echo) {
            // The library does not copy: the echoed bytes live in the completion.
            auto copy = std::make_shared<std::vector<unsigned char>>(
                msg->getBuffer(), msg->getBuffer() + msg->getSize());
            (void)s->send({}, static_cast<unsigned>(copy->size()), copy->data(),
                          [copy](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) {});
          } else if (msg->getSize() == 1) {
            static const unsigned char ok[2] = {'o', 'k'};
            (void)s->send({}, 2, ok, ignoreCompletion);
          }
        });
      });
  if (!listener || (*listener)->accepting() != TvIpcStatusCode::Success)
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  (*listener)->close();
  (void)lib->uninit();
  return 0;
}

// Reads 512-byte frames with blocking reads; after each `batch` frames it
// writes one byte back.
int runSocketpairPeer(int fd, long batch) {
  unsigned char frame[kFrame];
  for (;;) {
    for (long i = 0; i < batch; ++i) {
      size_t got = 0;
      while (got < kFrame) {
        const ssize_t r = ::read(fd, frame + got, kFrame - got);
        if (r <= 0)
          return 0;
        got += static_cast<size_t>(r);
      }
    }
    if (::write(fd, "k", 1) != 1)
      return 0;
  }
}

pid_t spawnSelf(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  static std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), actions, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

// The server peer, started on first use and stopped at exit.
class Peer {
 public:
  static Peer& get() {
    static Peer peer;
    return peer;
  }
  bool ok() const { return m_pid > 0; }
  void stop() {
    if (m_pid <= 0)
      return;
    ::close(m_stdin);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  Peer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    m_pid = spawnSelf({"--peer"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    char line[16] = {};
    if (m_pid <= 0 || ::read(out[0], line, sizeof(line) - 1) <= 0 ||
        std::strncmp(line, "ready", 5) != 0) {
      m_pid = -1;
    }
    ::close(out[0]);
  }
  pid_t m_pid = -1;
  int m_stdin = -1;
};

std::shared_ptr<TvIpclib> clientLib() {
  static std::shared_ptr<TvIpclib> lib = [] {
    auto l = TvIpclib::makeTvIpclib();
    (void)l->init(flagsOf<TvIpclibFlag>(2));
    return l;
  }();
  return lib;
}

// Counts what a stream receives and lets a caller wait for a count.
struct Receiver {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;
  std::vector<Clock::time_point> arrivals;  // by sequence number, for the echo

  TvIpclibMsgCallback callback() {
    return [this](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
      if (msg->getSize() == 0) {
        (void)msg->getStream()->close();
        return;
      }
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      if (msg->getSize() >= 8 && !arrivals.empty()) {
        uint64_t seq;
        std::memcpy(&seq, msg->getBuffer(), sizeof(seq));
        if (seq < arrivals.size())
          arrivals[seq] = now;
      }
      ++count;
      cv.notify_all();
    };
  }
  bool waitFor(uint64_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
};

std::shared_ptr<TvIpclibStream> openStream(benchmark::State& state, const char* name,
                                           Receiver& receiver) {
  if (!Peer::get().ok()) {
    state.SkipWithError("the peer process did not start");
    return nullptr;
  }
  auto s = clientLib()->connect(kEndpoint, quelt::PlatformString(name),
                                flagsOf<TvIpclibStreamFlag>(0x22), receiver.callback());
  if (!s || (*s)->completeConnect() != TvIpcStatusCode::Success) {
    state.SkipWithError("connect failed");
    return nullptr;
  }
  return *s;
}

// ---- Benchmarks -------------------------------------------------------------

void BM_OneWay512_Ipclib(benchmark::State& state) {
  const int64_t batch = state.range(0);
  Receiver receiver;
  auto stream = openStream(state, "sink", receiver);
  if (!stream)
    return;
  uint64_t acks = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      if (!stream->send({}, kFrame, g_payload, ignoreCompletion)) {
        state.SkipWithError("send refused");
        return;
      }
    }
    (void)stream->send({}, 1, kFlush, ignoreCompletion);
    if (!receiver.waitFor(++acks)) {
      state.SkipWithError("no acknowledgement");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(kFrame));
  (void)stream->close();
}
BENCHMARK(BM_OneWay512_Ipclib)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneWay512_SocketpairBaseline(benchmark::State& state) {
  const int64_t batch = state.range(0);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_t pid =
      spawnSelf({"--socketpair-peer", std::to_string(fds[1]), std::to_string(batch)}, nullptr);
  ::close(fds[1]);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      size_t put = 0;
      while (put < kFrame) {
        const ssize_t w = ::write(fds[0], g_payload + put, kFrame - put);
        if (w <= 0) {
          state.SkipWithError("write failed");
          break;
        }
        put += static_cast<size_t>(w);
      }
    }
    char ack;
    if (::read(fds[0], &ack, 1) != 1) {
      state.SkipWithError("no acknowledgement");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(kFrame));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_OneWay512_SocketpairBaseline)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Sends `count` messages at a steady `rate` per second and measures each
// message's round trip through the peer's echo.
void BM_RoundTrip512_Paced(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const int64_t count = state.range(1);
  Receiver receiver;
  auto stream = openStream(state, "echo", receiver);
  if (!stream)
    return;
  std::vector<double> rtt;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent(static_cast<size_t>(count));
    {
      std::lock_guard<std::mutex> lock(receiver.mutex);
      receiver.arrivals.assign(static_cast<size_t>(count), Clock::time_point());
      receiver.count = 0;
    }
    std::vector<std::array<unsigned char, kFrame>> buffers(static_cast<size_t>(count));
    const auto start = Clock::now();
    const auto step = std::chrono::nanoseconds(1000000000 / rate);
    for (int64_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + i * step);
      uint64_t seq = static_cast<uint64_t>(i);
      std::memcpy(buffers[i].data(), &seq, sizeof(seq));
      sent[i] = Clock::now();
      (void)stream->send({}, kFrame, buffers[i].data(), ignoreCompletion);
    }
    if (!receiver.waitFor(static_cast<uint64_t>(count))) {
      state.SkipWithError("echoes missing");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::lock_guard<std::mutex> lock(receiver.mutex);
    for (int64_t i = 0; i < count; ++i) {
      rtt.push_back(
          std::chrono::duration<double, std::micro>(receiver.arrivals[i] - sent[i]).count());
    }
  }
  std::sort(rtt.begin(), rtt.end());
  auto at = [&](double q) {
    return rtt[static_cast<size_t>(q * static_cast<double>(rtt.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = rtt.back();
  state.SetItemsProcessed(state.iterations() * count);
  (void)stream->close();
}
BENCHMARK(BM_RoundTrip512_Paced)
    ->Args({10000, 10000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

size_t heapInUse() {
  malloc_trim(0);
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap per link with one idle stream: the client end alone (the server end
// is in the peer process), and both ends with the server in this process.
void BM_IdleLinkMemory(benchmark::State& state) {
  const int64_t links = state.range(0);
  const bool bothEnds = state.range(1) != 0;
  if (!bothEnds && !Peer::get().ok()) {
    state.SkipWithError("the peer process did not start");
    return;
  }
  for (auto _ : state) {
    auto client = TvIpclib::makeTvIpclib();
    (void)client->init(flagsOf<TvIpclibFlag>(2));
    std::shared_ptr<TvIpclib> server;
    std::shared_ptr<TvIpclibListener> listener;
    std::atomic<int64_t> accepted{0};
    std::mutex keptMutex;
    std::vector<std::shared_ptr<TvIpclibStream>> kept;
    if (bothEnds) {
      server = TvIpclib::makeTvIpclib();
      (void)server->init(flagsOf<TvIpclibFlag>(2));
      auto l =
          server->listen(kLocalEndpoint, flagsOf<TvIpclibListenerFlag>(0x20),
                         [&](std::shared_ptr<TvIpclibStream> s) {
                           (void)s->accept({}, [](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> m) {
                             if (m->getSize() == 0)
                               (void)m->getStream()->close();
                           });
                           std::lock_guard<std::mutex> lock(keptMutex);
                           kept.push_back(s);
                           ++accepted;
                         });
      listener = *l;
      (void)listener->accepting();
    }
    // One link first, so that the queue's threads and first-use tables are
    // not counted.
    std::vector<std::shared_ptr<TvIpclibStream>> streams;
    auto open = [&] {
      auto s = client->connect(bothEnds ? kLocalEndpoint : kEndpoint, quelt::PlatformString("idle"),
                               flagsOf<TvIpclibStreamFlag>(0x22),
                               [](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> m) {
                                 if (m->getSize() == 0)
                                   (void)m->getStream()->close();
                               });
      if (s) {
        (void)(*s)->completeConnect();
        streams.push_back(*s);
      }
    };
    open();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t before = heapInUse();
    for (int64_t i = 0; i < links; ++i)
      open();
    while (bothEnds && accepted.load() < links + 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t after = heapInUse();
    state.counters["bytes_per_link"] =
        static_cast<double>(after - before) / static_cast<double>(links);
    state.counters["links"] = static_cast<double>(streams.size() - 1);
    for (auto& s : streams)
      (void)s->close();
    (void)client->uninit();
    if (server)
      (void)server->uninit();
  }
}
BENCHMARK(BM_IdleLinkMemory)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--peer") == 0)
    return runPeer();
  if (argc >= 4 && std::strcmp(argv[1], "--socketpair-peer") == 0) {
    return runSocketpairPeer(std::atoi(argv[2]), std::atol(argv[3]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A private root for the endpoint sockets, with a sticky var/tmp.
  char templ[] = "/tmp/ipclib-benchXXXXXX";
  if (::mkdtemp(templ) == nullptr)
    return 1;
  const std::string root = templ;
  std::filesystem::create_directories(root + "/var/tmp");
  ::chmod((root + "/var/tmp").c_str(), 01777);
  ::setenv("TLM_ROOT", root.c_str(), 1);
  std::memset(g_payload, 'p', sizeof(g_payload));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)clientLib()->uninit();
  Peer::get().stop();
  std::filesystem::remove_all(root);
  return 0;
}
