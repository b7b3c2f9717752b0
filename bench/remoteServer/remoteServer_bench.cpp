// Events per second from a tracker's RaiseEvent to a client process reading its forwarder
// stream, beside a raw socket that writes every frame with one write, in the same run.
//
// BM_RemoteForwarderEnvelopes: the daemon side (tracker register, a tracker, the remote server)
// runs in this process; the client is this program started again as "--client": it connects
// to the server's endpoint, completes the handshake, opens a forwarder stream, subscribes and
// counts the event envelopes it receives. Each iteration raises a batch of events whose
// envelopes are 512 bytes and ends when the client has read all of them.
//
// BM_RawSocketOneWritePerFrame: the same number of frames of the same size (protocol header and
// 512 bytes), each written with its own write to a Unix stream socket whose other end a child
// process reads and counts.
//
// Both report items per second; the goal is the first at least equal to the second. The first
// also reports the client process's CPU time per envelope.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "config/memoryStorage.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "log/loggerGroup.h"
#include "protobuf/remoteEvent/eventEnvelope.pb.h"
#include "remoteServer/remoteForwarder.h"
#include "remoteServer/remoteServer.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"

extern char** environ;

namespace telemetry {
namespace {

constexpr size_t kBatch = 20000;
constexpr size_t kEnvelopeSize = 512;
const char* s_self = nullptr;

class PayloadData : public EventDataImpl<PayloadData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  explicit PayloadData(quelt::PlatformString text) : m_text(std::move(text)) {}
  quelt::PlatformString m_text;
};
const PropertyTable PayloadData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&PayloadData::m_text>("text")});
const PropertyTable PayloadData::s_quorvPropertyDescs;

class PayloadTracker : public Tracker {
 public:
  static inline const EventDescriptorList s_eventsDesc = {
      MakeEventDescriptor<PayloadData>("Payload", EventKind::Event, "bench"),
  };
  PayloadTracker(quelt::PlatformString name, std::shared_ptr<quelt::log::Logger> logger = nullptr)
      : Tracker(std::move(name), std::move(logger)) {}
  const EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
};

// The text property that makes an envelope of exactly kEnvelopeSize bytes.
quelt::PlatformString PayloadText() {
  for (size_t length = 1;; ++length) {
    EventEnvelope envelope;
    envelope.set_trackername("PayloadTracker");
    envelope.set_eventname("Payload");
    envelope.set_eventtype(1);
    envelope.set_eventdataformat("JSON");
    envelope.set_eventdata(nlohmann::json{{"text", std::string(length, 'x')}}.dump());
    if (envelope.ByteSizeLong() >= kEnvelopeSize) {
      return quelt::PlatformString(length, 'x');
    }
  }
}

std::string GuidText(const _GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

bool ParseGuid(const char* text, _GUID& g) {
  unsigned d1, d2, d3, b[8];
  if (std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return false;
  }
  g.Data1 = d1;
  g.Data2 = static_cast<uint16_t>(d2);
  g.Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) {
    g.Data4[i] = static_cast<uint8_t>(b[i]);
  }
  return true;
}

// ---- The client process -------------------------------------------------------------

// Tells the parent through `out` ("R" once subscribed, "D" after each batch of `batch`
// envelopes) until the control stream closes.
int RunClient(const _GUID& endpoint, size_t batch, int out) {
  auto lib = quelt::ipc::TvIpclib::makeTvIpclib();
  if (lib->init(quelt::ipc::TvIpclibFlags(2)) != TvIpcStatusCode::Success) {
    return 2;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<size_t> received{0};
  auto onEvent = [&](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode op,
                     const unsigned char*, unsigned int size, unsigned int) {
    if (op == TlmOpCode::TlmOnEventReq && size >= kEnvelopeSize) {
      if (++received % batch == 0) {
        (void)::write(out, "D", 1);
      }
    }
  };
  auto onClosed = [&](TlmProtocol::StreamPtr) {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    cv.notify_all();
  };
  auto open = [&](const std::string& name,
                  TlmProtocol::MessageCallback callback) -> std::shared_ptr<TlmProtocol> {
    auto protocol = std::make_shared<TlmProtocol>(nullptr, callback, onClosed, nullptr);
    auto stream = lib->connect(endpoint, name, quelt::ipc::TvIpclibStreamFlags(0x21),
                               protocol->MakeReceiveCallback());
    if (!stream) {
      return nullptr;
    }
    protocol->SetStream(*stream);
    (*stream)->completeConnect();
    return protocol;
  };
  const std::string clientId = "BENCH-CLIENT";
  auto control = open("control#bench#" + clientId, nullptr);
  if (!control) {
    return 3;
  }
  auto handshake = control->SendMessageRequest(TlmOpCode::TlmHandShakeReq, nullptr, 0);
  auto answer = handshake ? control->WaitResponse(*handshake, std::chrono::seconds(10))
                          : quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus>(
                                quelt::unexpect, TlmStatus::Unexpected);
  if (!answer) {
    return 4;
  }
  auto serverId = nlohmann::json::parse(
      std::string(reinterpret_cast<const char*>((*answer)->GetData()), (*answer)->GetSize()),
      nullptr, false);
  auto forwarder = open("forwarder#bench#" + clientId, onEvent);
  if (!forwarder || !serverId.is_object()) {
    return 5;
  }
  std::string subscribe = nlohmann::json{
      {"ServerId", serverId["ServerId"]},
      {"trackerName", "PayloadTracker"},
      {"eventName", "Payload"},
      {"eventFlags", 8},
      {"eventVersion", 1},
      {"eventConfiguration",
       ""}}.dump();
  auto id = forwarder->SendMessageRequest(TlmOpCode::TlmSubscribeReq,
                                          reinterpret_cast<const unsigned char*>(subscribe.data()),
                                          static_cast<unsigned>(subscribe.size()));
  if (!id || !forwarder->WaitResponse(*id, std::chrono::seconds(10))) {
    return 6;
  }
  (void)::write(out, "R", 1);
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return closed; });
  lock.unlock();
  lib->uninit();
  return 0;
}

// Reads frames from `fd` and writes "D" to `out` after each batch.
int RunRawReader(int fd, size_t batch, int out) {
  std::vector<unsigned char> buffer(1 << 16);
  size_t have = 0;
  size_t frames = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n <= 0) {
      return 0;
    }
    have += static_cast<size_t>(n);
    size_t at = 0;
    while (have - at >= TlmProtocol::MSG_HEADER_LEN_V2) {
      TlmProtocol::ProtEncDecV2 header;
      size_t length = buffer[at + 16] | (buffer[at + 17] << 8) | (buffer[at + 18] << 16) |
                      (static_cast<size_t>(buffer[at + 19]) << 24);
      if (have - at < TlmProtocol::MSG_HEADER_LEN_V2 + length) {
        break;
      }
      if (header.Decode(buffer.data() + at, static_cast<unsigned>(TlmProtocol::MSG_HEADER_LEN_V2 +
                                                                  length)) == TlmStatus::Success &&
          ++frames % batch == 0) {
        (void)::write(out, "D", 1);
      }
      at += TlmProtocol::MSG_HEADER_LEN_V2 + length;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

// ---- The daemon side ----------------------------------------------------------------

// This program again with `args`; the descriptors without FD_CLOEXEC are inherited.
pid_t Spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, s_self, &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool WaitFor(int fd, char expected) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == expected;
}

void BM_RemoteForwarderEnvelopes(benchmark::State& state) {
  char folder[] = "/tmp/remote-bench-XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("no folder");
    return;
  }
  ::setenv("TLM_ROOT", folder, 1);
  // The IPC library keeps its endpoint folders in a sticky var/tmp.
  std::string varTmp = std::string(folder) + "/var/tmp";
  std::filesystem::create_directories(varTmp);
  ::chmod(varTmp.c_str(), 01777);
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Error);
  auto trackers = TrackerRegister::GetInstance();
  trackers->Start(quelt::config::CreateMemoryStorage(), group);
  trackers->CreateTracker<PayloadTracker>("PayloadTracker");
  auto tracker = trackers->GetTracker("PayloadTracker");
  _GUID endpoint{
      0x5EEDBE7C, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(::getpid())}};
  auto server = std::make_shared<RemoteServer>(trackers, nullptr);
  server->Init(endpoint, nullptr, group);
  if (server->Start() != TlmStatus::Success) {
    state.SkipWithError("server did not start");
    return;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  ::fcntl(pipeFds[1], F_SETFD, 0);  // the client writes to it
  pid_t client = Spawn(
      {s_self, "--client", GuidText(endpoint), std::to_string(kBatch), std::to_string(pipeFds[1])});
  ::close(pipeFds[1]);
  if (client < 0 || !WaitFor(pipeFds[0], 'R')) {
    state.SkipWithError("client did not subscribe");
    return;
  }
  quelt::PlatformString text = PayloadText();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      tracker->RaiseEvent(tracker->MakeEventData<PayloadData>(text));
    }
    if (!WaitFor(pipeFds[0], 'D')) {
      state.SkipWithError("client stopped reading");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetLabel("512-byte envelopes");
  server->Stop();
  ::close(pipeFds[0]);
  // The client's own CPU time (all its threads, the kernel's work for it included) per
  // envelope: the rates move with the machine's load, this much less.
  struct rusage usage = {};
  if (::wait4(client, nullptr, 0, &usage) == client && state.iterations() > 0) {
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
                               1e6;
    state.counters["client_ns_per_item"] =
        seconds * 1e9 / static_cast<double>(state.iterations() * kBatch);
  }
  server.reset();
  trackers->Stop();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RemoteForwarderEnvelopes)->UseManualTime()->Unit(benchmark::kMillisecond);

// The daemon side alone: raising an event to a remote forwarder whose stream has gone, so that
// the envelope is built and the send refused at once. What remains of the other benchmark is
// framing and the IPC library.
void BM_RaiseEventToEnvelope(benchmark::State& state) {
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Error);
  auto trackers = TrackerRegister::GetInstance();
  trackers->Start(quelt::config::CreateMemoryStorage(), group);
  trackers->CreateTracker<PayloadTracker>("PayloadTracker");
  auto tracker = trackers->GetTracker("PayloadTracker");
  auto forwarder = trackers->CreateForwarder<RemoteForwarder>(
      "forwarder#bench#LOCAL", std::string("ID"), group, std::shared_ptr<SystemInfo>());
  if (!forwarder || (*forwarder)->Subscribe("PayloadTracker", "Payload", EventSubFlags(8), 1, "") !=
                        TlmStatus::Success) {
    state.SkipWithError("no forwarder");
    return;
  }
  quelt::PlatformString text = PayloadText();
  for (auto _ : state) {
    tracker->RaiseEvent(tracker->MakeEventData<PayloadData>(text));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  trackers->Stop();
}
BENCHMARK(BM_RaiseEventToEnvelope);

void BM_RawSocketOneWritePerFrame(benchmark::State& state) {
  int sockets[2];
  int pipeFds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
      ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  ::fcntl(sockets[1], F_SETFD, 0);
  ::fcntl(pipeFds[1], F_SETFD, 0);
  pid_t reader = Spawn({s_self, "--raw-reader", std::to_string(sockets[1]), std::to_string(kBatch),
                        std::to_string(pipeFds[1])});
  ::close(sockets[1]);
  ::close(pipeFds[1]);
  TlmProtocol::ProtEncDecV2 coder(true, 0, TlmOpCode::TlmOnEventReq, kEnvelopeSize);
  auto frame = coder.Encode();
  std::memset(frame->m_buffer.get() + TlmProtocol::MSG_HEADER_LEN_V2, 'x', kEnvelopeSize);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      const unsigned char* at = frame->m_buffer.get();
      size_t left = frame->m_size;
      while (left > 0) {
        ssize_t n = ::write(sockets[0], at, left);
        if (n <= 0) {
          break;
        }
        at += n;
        left -= static_cast<size_t>(n);
      }
    }
    if (!WaitFor(pipeFds[0], 'D')) {
      state.SkipWithError("reader stopped");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetLabel("532-byte frames");
  ::close(sockets[0]);
  ::close(pipeFds[0]);
  ::waitpid(reader, nullptr, 0);
}
BENCHMARK(BM_RawSocketOneWritePerFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  // The daemon's texts are UTF-8, and so is its locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  telemetry::s_self = argv[0];
  if (argc == 5 && std::strcmp(argv[1], "--client") == 0) {
    _GUID endpoint;
    if (!telemetry::ParseGuid(argv[2], endpoint)) {
      return 2;
    }
    return telemetry::RunClient(endpoint, std::stoul(argv[3]), std::stoi(argv[4]));
  }
  if (argc == 5 && std::strcmp(argv[1], "--raw-reader") == 0) {
    return telemetry::RunRawReader(std::stoi(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
