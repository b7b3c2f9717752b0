// Audit records as the audit pipe hands them to the process and user sources: a stream of BSM
// records, read record by record, each walked token by token and read as a process start or exit
// and as a user authentication; then the texts of what was read go where the sources and the
// daemon take them: an authentication's text to the failed log-on's name, a start's path to the
// bundle look-ups of the module and the daemon and to the daemon's application filter, the
// process to its log line. Whatever the bytes, a record read never exceeds what was left of the
// stream, every token lies inside its record, an exit carries no path or arguments, a kept text
// is bounded, and what the texts give lies inside them.
#include <bsm/libbsm.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "Common/PelmoraRecords.h"
#include "ProcessEvents/processRecords.h"
#include "UserEvents/userEvents.h"
#include "base/userFiles.h"
#include "fuzzSupport.h"
#include "processMonitor/processMonitorMacos.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// What the sources and the daemon make of a start's path.
void ReadPath(const std::string& path) {
  if (const std::optional<std::string_view> bundle = quelt::BundlePathOf(path)) {
    FUZZ_CHECK(Inside(*bundle, path) && bundle->data() == path.data());
    FUZZ_CHECK(bundle->ends_with(".app"));
    FUZZ_CHECK(bundle->size() == path.size() || path[bundle->size()] == '/');
  }
  if (telemetry::macos::IsApplicationExecutablePath(path)) {
    FUZZ_CHECK(path.find("Applications") != std::string::npos);
    FUZZ_CHECK(path.find("app/Contents/MacOS/") != std::string::npos);
    FUZZ_CHECK(path.back() != '/');
  }
}

// What the user source makes of an authentication's text: the failed log-on's name.
void ReadAuthText(const std::string& text) {
  FUZZ_CHECK(text.size() <= Pelmora::kMaxAuthTextLength);
  if (const std::optional<std::string_view> name = Pelmora::nameInLogonText(text)) {
    FUZZ_CHECK(!name->empty() && Inside(*name, text));
    FUZZ_CHECK(name->find_first_of("\n\r") == std::string_view::npos);
  }
  // Only a local account's name, else "Unknown".
  const std::string user = Pelmora::UserEvents::getUserFromLogonText(text);
  FUZZ_CHECK(user == "Unknown" || text.find(user) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
  if (stream == nullptr) {
    return 0;  // fmemopen refuses an empty buffer
  }
  Pelmora::ProcessRecordReader processes;
  size_t left = size;
  for (;;) {
    u_char* record = nullptr;
    const int length = au_read_rec(stream, &record);
    if (length <= 0) {
      if (feof(stream) || ferror(stream)) {
        break;
      }
      left = size - static_cast<size_t>(ftell(stream));
      continue;  // a stray byte, passed over
    }
    FUZZ_CHECK(static_cast<size_t>(length) <= left);
    left = size - static_cast<size_t>(ftell(stream));

    int at = 0;
    tokenstr_t token;
    while (at < length && au_fetch_tok(&token, record + at, length - at) == 0) {
      FUZZ_CHECK(token.len > 0 && token.len <= static_cast<size_t>(length - at));
      at += static_cast<int>(token.len);
    }
    if (std::optional<Pelmora::ProcessReport> report = processes.read(record, length)) {
      FUZZ_CHECK(report->eventType == PE_PROCESS_STARTED ||
                 report->eventType == PE_PROCESS_EXITED);
      if (report->eventType == PE_PROCESS_EXITED) {
        FUZZ_CHECK(!report->process.path && report->process.arguments.empty());
      }
      if (report->process.path) {
        ReadPath(*report->process.path);
      }
      FUZZ_CHECK(!report->process.description().empty());
    }
    if (std::optional<Pelmora::AuthEvent> event = Pelmora::readAuthRecord(record, length)) {
      FUZZ_CHECK(event->type == AUE_auth_user);
      if (event->text) {
        ReadAuthText(*event->text);
      }
    }
    free(record);
  }
  fclose(stream);
  return 0;
}
