// Audit records as the audit pipe hands them to the process and user sources: a stream of BSM
// records, read record by record, each walked token by token and read as a process start or exit
// and as a user authentication. Whatever the bytes, a record read never exceeds what was left
// of the stream, every token lies inside its record, and an exit carries no path or arguments.
#include <bsm/libbsm.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "Common/PelmoraRecords.h"
#include "ProcessEvents/processRecords.h"
#include "UserEvents/userEvents.h"
#include "fuzzSupport.h"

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
    }
    if (std::optional<Pelmora::AuthEvent> event = Pelmora::readAuthRecord(record, length)) {
      FUZZ_CHECK(event->type == AUE_auth_user);
    }
    free(record);
  }
  fclose(stream);
  return 0;
}
