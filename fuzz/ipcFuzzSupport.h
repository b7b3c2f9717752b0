// What the IPC targets run the library on, in place of a peer, a socket and the library's queue:
//  - FakeSocketIo: the socket I/O of links and handshakes (see SocketIo in
//    ipclibSocketUdsPosix.h). A connection's descriptor is an eventfd, no socket; what the
//    library receives on it is the fuzz input, handed out in reads of at most `chunk` bytes,
//    then "nothing yet" (EAGAIN) until the input is closed, then the end (0). Everything sent
//    is taken whole and dropped.
//  - ManualExecutor: a task executor that runs everything on the fuzzing thread, in order,
//    when asked. Submitted work runs in submission order; a started readiness wait is taken as
//    ready (a read then finds the input or EAGAIN, a write always succeeds); timers fire only
//    when FireTimers is called. RunUntilIdle runs rounds until one moves no byte and runs no
//    work; a connection that keeps it busy for kMaxRounds rounds is a finding (a livelock).
// One connection and one executor at a time; the fuzzing thread only.
#pragma once

#include <dispatch/dispatch.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "fuzzSupport.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"
#include "ipc/ipclib/ipclibStream.h"
#include "task/taskExecutor.h"

namespace tlm::fuzz {

class FakeSocketIo {
 public:
  static FakeSocketIo& Get() {
    static FakeSocketIo io;
    return io;
  }

  // Routes the library's socket I/O here for the rest of the process.
  static void Install() {
    static const quelt::ipc::SocketIo io{&Recv, &Sendmsg, &PeerCredentials};
    quelt::ipc::setSocketIoForTesting(&io);
  }

  // A new connection whose peer sends `input`, `chunk` bytes a read at most (0: no limit).
  int Open(const uint8_t* input, size_t size, size_t chunk) {
    m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FUZZ_CHECK(m_fd >= 0);
    m_input.assign(input, input + size);
    m_at = 0;
    m_chunk = chunk == 0 ? size : chunk;
    m_closed = false;
    m_moved = 0;
    return m_fd;
  }
  // The peer's end: reads past the input give 0 from now on.
  void CloseInput() { m_closed = true; }
  // Bytes received and sent since the last call.
  size_t TakeMoved() { return std::exchange(m_moved, 0); }
  // The connection is gone (its descriptor is closed by its owners).
  void Forget() { m_fd = -1; }

 private:
  static ssize_t Recv(int fd, void* buffer, size_t size) {
    FakeSocketIo& io = Get();
    if (fd != io.m_fd || fd < 0) {
      errno = ENOTCONN;
      return -1;
    }
    if (io.m_at == io.m_input.size()) {
      if (io.m_closed) {
        return 0;
      }
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min({size, io.m_input.size() - io.m_at, io.m_chunk});
    std::memcpy(buffer, io.m_input.data() + io.m_at, n);
    io.m_at += n;
    io.m_moved += n;
    return static_cast<ssize_t>(n);
  }

  static ssize_t Sendmsg(int fd, const struct msghdr* message) {
    FakeSocketIo& io = Get();
    if (fd != io.m_fd || fd < 0) {
      errno = ENOTCONN;
      return -1;
    }
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
      // Every byte the library hands over must be readable.
      const auto* bytes = static_cast<const volatile uint8_t*>(message->msg_iov[i].iov_base);
      if (message->msg_iov[i].iov_len > 0) {
        (void)bytes[0];
        (void)bytes[message->msg_iov[i].iov_len - 1];
      }
      total += message->msg_iov[i].iov_len;
    }
    io.m_moved += total;
    return static_cast<ssize_t>(total);
  }

  // The peer is this process.
  static int PeerCredentials(int fd, quelt::ipc::PeerCredentials& creds) {
    if (fd != Get().m_fd || fd < 0) {
      errno = ENOTCONN;
      return -1;
    }
    creds = quelt::ipc::PeerCredentials{::getpid(), ::getuid(), ::getgid()};
    return 0;
  }

  int m_fd = -1;
  std::vector<uint8_t> m_input;
  size_t m_at = 0;
  size_t m_chunk = 0;
  bool m_closed = false;
  size_t m_moved = 0;
};

class ManualExecutor final : public quelt::task::TaskExecutor {
 public:
  static constexpr int kMaxRounds = 100000;

  ManualExecutor() : m_queue(dispatch_queue_create("fuzz.ipc.sources", nullptr)) {}

  ~ManualExecutor() override {
    m_works.clear();
    m_queued.clear();
    m_waits.clear();
    m_timers.clear();
    // The sources' cancellations complete on their queue: wait for them before it goes.
    dispatch_sync_f(m_queue, nullptr, [](void*) {});
    dispatch_release(m_queue);
  }

  // Runs work and ready waits until a round changes nothing.
  void RunUntilIdle() {
    for (int round = 0; round < kMaxRounds; ++round) {
      bool ran = false;
      while (!m_queued.empty()) {
        Submission submission = std::move(m_queued.front());
        m_queued.pop_front();
        if (auto work = submission.work.lock(); work && !work->closed) {
          work->call(submission.completion.get(), submission.arguments.get());
          ran = true;
        }
      }
      // Waits started by the handlers that run now wait for the next round.
      std::vector<std::shared_ptr<Wait>> ready;
      for (const auto& wait : m_waits) {
        if (wait->armed) {
          ready.push_back(wait);
        }
      }
      for (const auto& wait : ready) {
        if (wait->armed && !wait->closed) {
          wait->armed = false;
          wait->callback();
        }
      }
      const size_t moved = FakeSocketIo::Get().TakeMoved();
      if (!ran && moved == 0 && m_queued.empty()) {
        return;
      }
    }
    FUZZ_CHECK(!"the connection kept the library busy without end");
  }

  // Fires every armed timer once, as if its time had come.
  void FireTimers() {
    std::vector<std::shared_ptr<Timer>> due;
    for (const auto& timer : m_timers) {
      if (timer->armed) {
        due.push_back(timer);
      }
    }
    for (const auto& timer : due) {
      if (timer->armed && !timer->closed) {
        timer->armed = timer->interval != 0;
        timer->callback();
      }
    }
  }

  std::shared_ptr<quelt::task::TimerTaskContext> CreateTimerTaskContext(
      std::function<void()> callback) override {
    auto timer = std::make_shared<Timer>(this, std::move(callback));
    m_timers.push_back(timer);
    return timer;
  }
  void StartTimerTask(quelt::task::TimerTaskContext& context, int64_t, int64_t interval) override {
    auto& timer = static_cast<Timer&>(context);
    timer.armed = true;
    timer.interval = interval;
  }
  void StartTimerTaskAbsolute(quelt::task::TimerTaskContext& context,
                              quelt::task::SystemTimeUs) override {
    static_cast<Timer&>(context).armed = true;
  }
  void StopTimerTask(quelt::task::TimerTaskContext& context) override {
    static_cast<Timer&>(context).armed = false;
  }
  void SyncTimerTask(quelt::task::TimerTaskContext&) override {}
  void SyncCloseTimerTask(quelt::task::TimerTaskContext& context) override {
    static_cast<Timer&>(context).closed = true;
    Remove(m_timers, &context);
  }

  std::shared_ptr<quelt::task::WaitTaskContext> CreateWaitTaskContext(
      void* source, std::function<void()> callback) override {
    if (source == nullptr) {
      return nullptr;
    }
    auto wait =
        std::make_shared<Wait>(this, static_cast<dispatch_source_t>(source), std::move(callback));
    m_waits.push_back(wait);
    return wait;
  }
  void StartWaitTask(quelt::task::WaitTaskContext& context) override {
    static_cast<Wait&>(context).armed = true;
  }
  void StopWaitTask(quelt::task::WaitTaskContext& context) override {
    static_cast<Wait&>(context).armed = false;
  }
  void SyncWaitTask(quelt::task::WaitTaskContext&) override {}
  void SyncCloseWaitTask(quelt::task::WaitTaskContext& context) override {
    static_cast<Wait&>(context).closed = true;
    Remove(m_waits, &context);
  }
  dispatch_queue_t GetWaitTaskDispatchQueue() override { return m_queue; }

  std::shared_ptr<quelt::task::WorkTaskContext> CreateWorkTaskContext(
      std::function<void(void*, void*)> call) override {
    auto work = std::make_shared<Work>(this, std::move(call));
    m_works.push_back(work);
    return work;
  }
  void SubmitWorkTask(quelt::task::WorkTaskContext& context, quelt::task::TaskArgPtr completion,
                      quelt::task::TaskArgPtr arguments) override {
    auto& work = static_cast<Work&>(context);
    if (work.closed) {
      return;
    }
    for (const auto& owned : m_works) {
      if (owned.get() == &work) {
        m_queued.push_back({owned, std::move(completion), std::move(arguments)});
        return;
      }
    }
  }
  void SyncWorkTask(quelt::task::WorkTaskContext&) override {}
  void SyncCloseWorkTask(quelt::task::WorkTaskContext& context) override {
    static_cast<Work&>(context).closed = true;
    Remove(m_works, &context);
  }

 private:
  struct Timer final : quelt::task::TimerTaskContext {
    Timer(ManualExecutor* executor, std::function<void()> callback)
        : TimerTaskContext(executor), callback(std::move(callback)) {}
    std::function<void()> callback;
    bool armed = false;
    bool closed = false;
    int64_t interval = 0;
  };
  struct Wait final : quelt::task::WaitTaskContext {
    Wait(ManualExecutor* executor, dispatch_source_t source, std::function<void()> callback)
        : WaitTaskContext(executor), source(source), callback(std::move(callback)) {}
    ~Wait() override {
      // Never resumed for events: cancelled, then resumed so that the cancellation completes.
      dispatch_source_cancel(source);
      dispatch_resume(source);
      dispatch_release(source);
    }
    dispatch_source_t source;
    std::function<void()> callback;
    bool armed = false;
    bool closed = false;
  };
  struct Work final : quelt::task::WorkTaskContext {
    Work(ManualExecutor* executor, std::function<void(void*, void*)> call)
        : WorkTaskContext(executor), call(std::move(call)) {}
    std::function<void(void*, void*)> call;
    bool closed = false;
  };
  struct Submission {
    std::weak_ptr<Work> work;
    quelt::task::TaskArgPtr completion;
    quelt::task::TaskArgPtr arguments;
  };

  // Lets go of the executor's reference; a caller running inside the task holds its own.
  template <typename T, typename Context>
  static void Remove(std::vector<std::shared_ptr<T>>& tasks, Context* context) {
    std::erase_if(tasks, [&](const auto& task) { return task.get() == context; });
  }

  dispatch_queue_t m_queue;
  std::vector<std::shared_ptr<Timer>> m_timers;
  std::vector<std::shared_ptr<Wait>> m_waits;
  std::vector<std::shared_ptr<Work>> m_works;
  std::deque<Submission> m_queued;
};

// The endpoint both targets speak to.
inline constexpr _GUID kEndpoint = {0x1234abcd, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// The application of both targets: reads every message it is given, and closes the stream at
// its end.
inline void ReadMessage(const std::weak_ptr<quelt::ipc::TvIpclibStream>& weak,
                        const std::shared_ptr<quelt::ipc::TvIpclibMsg>& msg) {
  FUZZ_CHECK(msg != nullptr);
  if (msg->getSize() > 0) {
    FUZZ_CHECK(msg->getBuffer() != nullptr);
    volatile unsigned char last = msg->getBuffer()[msg->getSize() - 1];
    (void)last;
  }
  if (msg->m_isEndOfStream) {
    if (auto stream = weak.lock()) {
      (void)stream->close();
    }
  }
}

}  // namespace tlm::fuzz
