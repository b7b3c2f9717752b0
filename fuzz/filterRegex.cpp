// The regular expressions of subscription filters: a pattern from a client process, compiled and
// matched against an event's text. Input: the pattern, a zero byte, the subject.
//
// Beyond not crashing, a match must keep its cost promise: no more matcher states than the
// subject's length (plus one) times the program's size, exactly what it takes off its budget,
// and a budget one state short of that stops it with OverBudget.
#include "tracker/filterRegex.h"

#include <limits>
#include <string>

#include "fuzzSupport.h"

using telemetry::FilterRegex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tlm::fuzz::Text(data, size);
  const size_t zero = input.find('\0');
  const std::string_view pattern = input.substr(0, zero);
  const std::string_view subject =
      zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  std::string error;
  auto regex = FilterRegex::Compile(pattern, error);
  if (!regex) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(regex->ProgramSize() <= FilterRegex::kMaxProgramSize);

  const uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  uint64_t budget = unlimited;
  const FilterRegex::Result result = regex->FullMatch(subject, budget);
  FUZZ_CHECK(result != FilterRegex::Result::OverBudget);
  const uint64_t used = unlimited - budget;
  FUZZ_CHECK(used <= (subject.size() + 1) * regex->ProgramSize());
  FUZZ_CHECK(regex->FullMatch(subject) == (result == FilterRegex::Result::Match));

  // Exactly enough budget gives the same answer and leaves nothing; one state less stops.
  budget = used;
  FUZZ_CHECK(regex->FullMatch(subject, budget) == result);
  FUZZ_CHECK(budget == 0);
  if (used > 0) {
    budget = used - 1;
    FUZZ_CHECK(regex->FullMatch(subject, budget) == FilterRegex::Result::OverBudget);
  }
  return 0;
}
