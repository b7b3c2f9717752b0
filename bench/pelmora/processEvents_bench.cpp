// Speed of the process source over the audit pipe.
//
// Goal: records per second from a recorded audit stream (100,000 exec, fork and exit records of
// command-line tools) through the process source to a counting callback, at least 1/50 of the
// rate of a plain read loop over the same stream in the same run (BM_PlainReadLoop: the records
// read from the file and walked token by token, nothing looked up). The source's figure includes
// the audit pipe's queue, the lookups of each process (path, parent, user, bundle) and the
// record it fills; the processes of the recording have ended, as they have when a stream is
// replayed on another machine.
#include <benchmark/benchmark.h>
#include <bsm/Control.h>
#include <bsm/libbsm.h>
#include <oslog/Control.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Common/PelmoraRecords.h"
#include "ProcessEvents/processEvents.h"
#include "testSupport/testRoot.h"

namespace {

namespace bsm = platform::bsm::control;
using bsm::RecordWriter;

constexpr int kRecords = 100000;
// Process ids above Linux's largest: the recorded processes have ended.
constexpr uint32_t kFirstPid = 4194400;

const char* const kTools[] = {"/bin/ls", "/usr/bin/grep", "/usr/bin/sed", "/bin/cat",
                              "/usr/bin/awk", "/usr/bin/git", "/usr/bin/xcrun"};

// The recorded stream: per command a fork, the child's exec and its exit, by a shell of user
// 501. Forks of ended children report nothing (no path), the rest one record each.
struct Stream {
  std::string bytes;
  int records = 0;
  int reports = 0;
};

const Stream& Recorded() {
  static const Stream* stream = [] {
    auto* s = new Stream();
    const bsm::Subject shell{.auid = 501, .euid = 501, .ruid = 501, .pid = kFirstPid, .sid = 100009};
    for (int i = 0; s->records < kRecords; ++i) {
      const uint32_t child = kFirstPid + 1 + static_cast<uint32_t>(i % 50000);
      bsm::Subject ids = shell;
      ids.pid = child;
      const char* tool = kTools[i % (sizeof(kTools) / sizeof(kTools[0]))];
      s->bytes += RecordWriter(AUE_FORK).WithArg32(0, child, "child PID").WithSubject(shell)
                      .WithReturn32(0, child).Finish();
      s->bytes += RecordWriter(AUE_EXECVE).WithExecArgs({tool, "-n", "pattern", "file.txt"})
                      .WithPath(tool).WithAttr32(0100755, 0, 0).WithSubject(ids)
                      .WithReturn32(0, 0).Finish();
      s->bytes += RecordWriter(AUE_EXIT).WithExit(0, 0).WithSubject(ids).WithReturn32(0, 0)
                      .Finish();
      s->records += 3;
      s->reports += 2;
    }
    return s;
  }();
  return *stream;
}

void BM_PlainReadLoop(benchmark::State& state) {
  const Stream& stream = Recorded();
  telemetry::testing::TestRoot root;
  const std::string file = root.Path() + "/recording";
  telemetry::testing::WriteFile(file, stream.bytes);
  int64_t records = 0;
  for (auto _ : state) {
    FILE* in = fopen(file.c_str(), "r");
    u_char* record = nullptr;
    int length = 0;
    while ((length = au_read_rec(in, &record)) > 0) {
      tokenstr_t token;
      for (int at = 0; at < length && au_fetch_tok(&token, record + at, length - at) == 0;
           at += static_cast<int>(token.len)) {
        benchmark::DoNotOptimize(token.id);
      }
      free(record);
      ++records;
    }
    fclose(in);
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Counter {
  std::mutex mutex;
  std::condition_variable reached;
  int count = 0;
  int target = 0;
};
Counter g_counter;

void Count(process_event_t*) {
  std::lock_guard lock(g_counter.mutex);
  if (++g_counter.count == g_counter.target) {
    g_counter.reached.notify_all();
  }
}

void BM_ProcessSource(benchmark::State& state) {
  const Stream& stream = Recorded();
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  telemetry::testing::TestRoot root;
  const std::string pipe = root.Under("/dev/auditpipe");
  bsm::MakeFeed(pipe);
  auto source = std::make_shared<Pelmora::ProcessEvents>();
  source->startListening(Count);
  int64_t records = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(g_counter.mutex);
      g_counter.count = 0;
      g_counter.target = stream.reports;
    }
    std::thread writer([&] { bsm::Feed(pipe, stream.bytes); });
    {
      std::unique_lock lock(g_counter.mutex);
      if (!g_counter.reached.wait_for(lock, std::chrono::seconds(120),
                                      [] { return g_counter.count >= g_counter.target; })) {
        state.SkipWithError("the source did not report every record");
      }
    }
    writer.join();
    records += stream.records;
  }
  source->stopListening();
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_ProcessSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
