#include "ProcessEvents/processRecords.h"

#include "Audit/auditReader.h"
#include "Common/PelmoraRecords.h"

namespace Pelmora {

namespace {

void TakeSubject(Process& process, const audit::SubjectIds& subject, bool pidFromArgument,
                 bool& parentLookedUp) {
  switch (process.type) {
    case AUE_POSIX_SPAWN:
      if (!pidFromArgument) {
        process.pid = subject.pid;
        process.ppid = Process::getParentID(subject.pid);
        parentLookedUp = true;
      } else {
        process.ppid = subject.pid;
      }
      break;
    case AUE_FORK:
      process.ppid = subject.pid;
      break;
    default:
      process.pid = subject.pid;
      process.ppid = Process::getParentID(subject.pid);
      parentLookedUp = true;
      break;
  }
  process.uid = subject.euid;
  process.ruid = subject.ruid;
  process.sid = subject.sid;
}

bool IsDevicePath(const std::optional<std::string>& path) {
  return path && path->compare(0, 5, "/dev/") == 0;
}

}  // namespace

bool ProcessRecordReader::shouldProcessRecord(uint16_t type) {
  return type == AUE_EXIT || type == AUE_FORK || type == AUE_EXEC || type == AUE_EXECVE ||
         type == AUE_POSIX_SPAWN;
}

std::optional<ProcessReport> ProcessRecordReader::read(u_char* record, int length) {
  std::optional<Process> current;
  bool pidFromArgument = false;
  bool parentLookedUp = false;
  int at = 0;
  while (at < length) {
    if (current && !shouldProcessRecord(current->type)) {
      return std::nullopt;
    }
    tokenstr_t token;
    if (au_fetch_tok(&token, record + at, length - at) != 0) {
      return std::nullopt;
    }
    at += static_cast<int>(token.len);
    if (std::optional<uint16_t> event = audit::headerEvent(token)) {
      current.emplace();
      current->type = *event;
      pidFromArgument = false;
      parentLookedUp = false;
      continue;
    }
    if (std::optional<audit::SubjectIds> subject = audit::subjectOf(token)) {
      if (current) {
        TakeSubject(*current, *subject, pidFromArgument, parentLookedUp);
      }
      continue;
    }
    switch (token.id) {
      case AUT_ARG32:
      case AUT_ARG64:
        if (current && (current->type == AUE_FORK || current->type == AUE_POSIX_SPAWN)) {
          const uint64_t value =
              token.id == AUT_ARG32 ? token.tt.arg32.val : token.tt.arg64.val;
          // The child's path is looked up at the trailer, as every start's is.
          current->pid = static_cast<int32_t>(static_cast<uint32_t>(value));
          pidFromArgument = true;
        }
        break;
      case AUT_PATH:
        if (current) {
          current->path = std::string(token.tt.path.path);
        }
        break;
      case AUT_EXEC_ARGS:
        if (current) {
          for (uint32_t i = 0; i < token.tt.execarg.count; ++i) {
            current->arguments.emplace_back(token.tt.execarg.text[i]);
          }
        }
        break;
      case AUT_EXIT:
        if (current) {
          current->exit = token.tt.exit.status;
        }
        break;
      case AUT_TRAILER: {
        if (!current) {
          break;
        }
        Process process = std::move(*current);
        current.reset();
        if (process.type == AUE_EXIT) {
          // An exit names its process by pid alone: a path or arguments in its record are not
          // the process's own and would name another program.
          process.path.reset();
          process.arguments.clear();
          return ProcessReport{PE_PROCESS_EXITED, std::move(process), parentLookedUp};
        }
        // The live path, where it can be read, over the path token's.
        std::optional<std::string> recorded = std::move(process.path);
        process.path.reset();
        process.pathFromPid();
        if (!process.path || process.path->empty()) {
          process.path = std::move(recorded);
        }
        if ((!process.path || process.path->empty() || IsDevicePath(process.path)) &&
            !process.arguments.empty()) {
          process.path = process.arguments.front();
        }
        if (process.type == AUE_FORK) {
          m_fork = process;
        } else if (process.ppid == -1 && m_fork && m_fork->pid == process.pid) {
          process.ppid = m_fork->ppid;
        }
        return ProcessReport{PE_PROCESS_STARTED, std::move(process),
                             parentLookedUp && process.ppid == -1};
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace Pelmora
