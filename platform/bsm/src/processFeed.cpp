// The kernel's process events as the audit trail records them: an execve record for each exec
// and an exit record for each exit, with the facts that were read of the process.
#include <bsm/audit_kevents.h>
#include <bsm/libbsm.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "bsm/Control.h"
#include "bsm/Feed.h"
#include "machineFeeds.h"
#include "procevents/ProcessEvents.h"

namespace platform::bsm::detail {

namespace {

constexpr uint32_t kUnknownId = static_cast<uint32_t>(-1);

control::Subject SubjectOf(const procevents::Event& event) {
  control::Subject subject;
  subject.auid = kUnknownId;  // Linux's login id is not read
  subject.euid = subject.egid = subject.ruid = subject.rgid = kUnknownId;
  subject.pid = static_cast<uint32_t>(event.pid);
  if (const procevents::ProcessFacts* facts = event.facts.get()) {
    subject.euid = facts->euid.value_or(kUnknownId);
    subject.egid = facts->egid.value_or(kUnknownId);
    subject.ruid = facts->ruid.value_or(kUnknownId);
    subject.rgid = facts->rgid.value_or(kUnknownId);
    subject.sid = static_cast<uint32_t>(facts->session);
  }
  return subject;
}

// The exit token's status: the value a process gave to exit, or its wait status when a signal
// ended it.
uint32_t ExitValue(int waitStatus) {
  return WIFEXITED(waitStatus) ? static_cast<uint32_t>(WEXITSTATUS(waitStatus))
                               : static_cast<uint32_t>(waitStatus);
}

std::string Record(const procevents::Event& event) {
  if (event.kind == procevents::EventKind::kExec) {
    control::RecordWriter record(AUE_EXECVE, AUT_HEADER32, 0, event.time);
    if (event.facts) {
      record.WithExecArgs(event.facts->arguments);
      if (event.facts->executable) {
        record.WithPath(*event.facts->executable);
      }
    }
    return record.WithSubject(SubjectOf(event)).WithReturn32(0, 0).Finish();
  }
  return control::RecordWriter(AUE_EXIT, AUT_HEADER32, 0, event.time)
      .WithExit(ExitValue(event.waitStatus), 0)
      .WithSubject(SubjectOf(event))
      .WithReturn32(0, 0)
      .Finish();
}

class ProcessFeed : public Feed {
 public:
  explicit ProcessFeed(procevents::Subscription subscription)
      : m_subscription(std::move(subscription)) {}

 private:
  procevents::Subscription m_subscription;
};

}  // namespace

std::unique_ptr<Feed> StartProcessFeed() {
  std::string error;
  procevents::Subscription subscription = procevents::Subscribe(
      [](const procevents::Event& event) {
        if (event.kind != procevents::EventKind::kFork) {
          feed::Publish(Record(event));
        }
      },
      &error);
  if (!subscription) {
    fprintf(stderr, "audit pipe: the machine's process events are not available (%s)\n",
            error.c_str());
    fflush(stderr);
    return nullptr;
  }
  return std::make_unique<ProcessFeed>(std::move(subscription));
}

}  // namespace platform::bsm::detail
