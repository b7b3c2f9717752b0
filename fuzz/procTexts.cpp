// A process's /proc "stat", "status", "statm" and "io" texts, and a "children" list, as the
// native module reads them on Linux (what a process names itself lands in "stat" and
// "status"): the input is the five texts joined by NUL bytes. A value read is one the text holds: the parent, the times and the counts
// are whole numbers that stand in it, and the name never shifts the fields after it.
#include <string>
#include <string_view>

#include "Common/procText.h"
#include "fuzzSupport.h"

namespace {

namespace proc = Pelmora::system::proc;

bool Contains(std::string_view text, uint64_t number) {
  return text.find(std::to_string(number)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = tlm::fuzz::Split(tlm::fuzz::Text(data, size), '\0');
  const std::string_view stat = parts[0];
  const std::string_view status = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view statm = parts.size() > 2 ? parts[2] : std::string_view();
  const std::string_view io = parts.size() > 3 ? parts[3] : std::string_view();
  const std::string_view children = parts.size() > 4 ? parts[4] : std::string_view();

  if (const auto fields = proc::statFields(stat)) {
    const size_t close = stat.rfind(')');
    FUZZ_CHECK(close != std::string_view::npos && stat.find('(') < close);
    // The fields come from after the name.
    const std::string_view after = stat.substr(close);
    FUZZ_CHECK(fields->parent >= 0 && Contains(after, static_cast<uint64_t>(fields->parent)));
    FUZZ_CHECK(Contains(after, fields->userTicks));
    FUZZ_CHECK(Contains(after, fields->systemTicks));
    FUZZ_CHECK(Contains(after, fields->flags));
  }
  if (const auto ids = proc::statusIds(status)) {
    FUZZ_CHECK(ids->parent >= 0);
    FUZZ_CHECK(Contains(status, static_cast<uint64_t>(ids->parent)));
    FUZZ_CHECK(Contains(status, ids->effectiveUid));
  }
  if (const auto value = proc::lineValue(status, "Name")) {
    // A view into the text, without the blanks around it.
    FUZZ_CHECK(value->data() >= status.data() &&
               value->data() + value->size() <= status.data() + status.size());
    FUZZ_CHECK(value->empty() || (value->front() != ' ' && value->back() != ' '));
  }
  if (const auto pages = proc::statmResidentPages(statm)) {
    FUZZ_CHECK(Contains(statm, *pages));
  }
  if (const auto bytes = proc::ioBytes(io)) {
    FUZZ_CHECK(Contains(io, bytes->read));
    FUZZ_CHECK(Contains(io, bytes->written));
  }
  if (const auto ids = proc::childIds(children)) {
    size_t spaces = 0;
    for (const char c : children) {
      spaces += c == ' ' ? 1 : 0;
    }
    FUZZ_CHECK(ids->size() == spaces);
    for (const pid_t id : *ids) {
      FUZZ_CHECK(id >= 0 && Contains(children, static_cast<uint64_t>(id)));
    }
  }
  for (const std::string_view part : parts) {
    if (const auto number = proc::wholeNumber(part)) {
      FUZZ_CHECK(!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos);
    }
  }
  return 0;
}
