// The performance counters of systemQueries.h from Linux's /proc (relocated under TLM_ROOT, so
// that tests give fixture files there): processor ticks, virtual memory, swap and physical
// memory.
#include "Common/systemQueries.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/fileAccess.h"
#include "Common/procText.h"
#include "Common/systemQueriesLinux.h"
#include "base/fixedPath.h"

namespace Pelmora::system {

namespace {

// The counters of a /proc text of "<name> <number>" lines (such as /proc/vmstat).
std::optional<int64_t> NamedCounter(std::string_view text, std::string_view name) {
  // A missing name and a value that is not a number both give none, which vmCounters turns into 0.
  const auto value = proc::lineValue(text, name, ' ');
  return value ? ParseNumber<int64_t>(*value) : std::nullopt;
}

// A /proc file as the performance counters read it, relocated under TLM_ROOT; the error when
// it cannot be read.
quelt::expected<std::string, int> ProcText(const char* path) {
  std::error_code error;
  std::optional<std::string> text = readRegularFile(quelt::FixedPath(path), kDefaultReadLimit,
                                                    &error);
  if (!text) {
    // A read can fail without a system error code; EIO then stands in, so that callers never get 0
    // as an error.
    return quelt::unexpected(error.value() != 0 ? error.value() : EIO);
  }
  return std::move(*text);
}

// A "<key>: <number> kB" figure of /proc/meminfo, in bytes.
std::optional<int64_t> MemInfoBytes(std::string_view text, std::string_view key) {
  const std::optional<std::string_view> value = proc::lineValue(text, key);
  if (!value) {
    return std::nullopt;
  }
  // ParseNumber stops at the first character that is not part of the number, so the " kB" after it
  // needs no stripping.
  const std::optional<int64_t> kilobytes = ParseNumber<int64_t>(*value);
  // The upper bound keeps the multiplication below from overflowing. "16384 kB" passes and gives
  // 16384 * 1024 = 16777216 bytes.
  if (!kilobytes || *kilobytes < 0 || *kilobytes > INT64_MAX / 1024) {
    return std::nullopt;
  }
  return *kilobytes * 1024;
}

// The fallback keeps the result above 0, which vmCounters needs because it divides by it.
int64_t PageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

}  // namespace

std::optional<std::vector<ProcessorTicks>> processorTicks() {
  const quelt::expected<std::string, int> text = ProcText("/proc/stat");
  if (!text) {
    return std::nullopt;
  }
  // "cpu<n> user nice system idle iowait irq softirq steal guest guest_nice"; the first line,
  // "cpu", is the sum of the others. Guest time is already counted as user time.
  std::vector<ProcessorTicks> ticks;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The digit after "cpu" tells a processor's line from the sum line, which has a space there;
    // without this test the sum would be listed as one more processor.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
      continue;
    }
    // Leaves the text from the first space on. A line without a space becomes empty, reads no
    // fields and fails the count check below.
    line.remove_prefix(line.find(' ') == std::string_view::npos ? line.size()
                                                                 : line.find(' '));
    int64_t fields[8] = {};
    size_t count = 0;
    // Stopping at eight fields leaves the two guest columns unread, so guest time is not added
    // twice. Columns that a shorter line lacks stay 0.
    while (count < 8) {
      line = proc::trimmed(line);
      const std::optional<int64_t> number = ParseNumber<int64_t>(line);
      if (!number) {
        break;
      }
      fields[count++] = *number;
      // After the last number the line becomes empty, so the next parse fails and ends the loop.
      const size_t gap = line.find(' ');
      line.remove_prefix(gap == std::string_view::npos ? line.size() : gap);
    }
    // One malformed processor line fails the whole call: skipping it would shift the places of the
    // processors after it.
    if (count < 4) {
      return std::nullopt;
    }
    ProcessorTicks processor;
    processor.user = fields[0];
    processor.nice = fields[1];
    // For "cpu0 100 5 40 800 20 3 2 1 0 0" system is 40 + 3 + 2 + 1 = 46 and idle is 800 + 20 =
    // 820.
    processor.system = fields[2] + fields[5] + fields[6] + fields[7];
    processor.idle = fields[3] + fields[4];
    ticks.push_back(processor);
  }
  // A text without processor lines is a failure, not a host with no processors.
  if (ticks.empty()) {
    return std::nullopt;
  }
  return ticks;
}

// Free, active and inactive memory are required; any other figure that is missing counts as 0. The
// two files are read one after the other, so their figures are not from exactly the same moment.
std::optional<VMCounters> vmCounters() {
  const quelt::expected<std::string, int> memory = ProcText("/proc/meminfo");
  if (!memory) {
    return std::nullopt;
  }
  const int64_t page = PageSize();
  auto pages = [&](std::string_view key) -> std::optional<int64_t> {
    const std::optional<int64_t> bytes = MemInfoBytes(*memory, key);
    // The division rounds down to whole pages: 16777216 bytes are 4096 pages of 4096 bytes.
    return bytes ? std::optional<int64_t>(*bytes / page) : std::nullopt;
  };
  const std::optional<int64_t> free = pages("MemFree");
  const std::optional<int64_t> active = pages("Active");
  const std::optional<int64_t> inactive = pages("Inactive");
  if (!free || !active || !inactive) {
    return std::nullopt;
  }
  VMCounters counters;
  counters.freeCount = *free;
  counters.activeCount = *active;
  counters.inactiveCount = *inactive;
  counters.wiredCount = pages("Unevictable").value_or(0) + pages("SUnreclaim").value_or(0) +
                        pages("KernelStack").value_or(0) + pages("PageTables").value_or(0);
  counters.externalPageCount =
      pages("Active(file)").value_or(0) + pages("Inactive(file)").value_or(0);
  counters.internalPageCount =
      pages("Active(anon)").value_or(0) + pages("Inactive(anon)").value_or(0);
  counters.compressorPageCount = pages("Zswap").value_or(0);
  counters.totalUnCompressedPagesInCompressor = pages("Zswapped").value_or(0);
  // The event counters are a bonus: a kernel without /proc/vmstat leaves them 0.
  if (const quelt::expected<std::string, int> events = ProcText("/proc/vmstat")) {
    auto counter = [&](std::string_view name) { return NamedCounter(*events, name).value_or(0); };
    // The kernel gives pgpgin and pgpgout in kilobytes but the swap counters in pages. With
    // 4096-byte pages the divisor is 4, so a pgpgin of 8192 becomes 2048 pages. The minimum of 1
    // prevents a division by zero.
    const int64_t pagesPerKilobyte = page / 1024 > 0 ? page / 1024 : 1;
    counters.faults = counter("pgfault");
    counters.pageIns = counter("pgpgin") / pagesPerKilobyte;
    counters.pageOuts = counter("pgpgout") / pagesPerKilobyte;
    counters.swapIns = counter("pswpin");
    counters.swapOuts = counter("pswpout");
    // A page going out to zswap is compressed and one coming back in is decompressed, hence the
    // pairing of out with compressions.
    counters.compressions = counter("zswpout");
    counters.decompressions = counter("zswpin");
  }
  return counters;
}

// A machine without swap reports both figures as 0 and succeeds with zeros; EINVAL means that a
// figure is missing or unusable. The encrypted flag is not read here and keeps its default, false.
quelt::expected<SwapUsage, int> swapUsage() {
  const quelt::expected<std::string, int> memory = ProcText("/proc/meminfo");
  if (!memory) {
    return quelt::unexpected(memory.error());
  }
  const std::optional<int64_t> total = MemInfoBytes(*memory, "SwapTotal");
  const std::optional<int64_t> free = MemInfoBytes(*memory, "SwapFree");
  if (!total || !free) {
    return quelt::unexpected(EINVAL);
  }
  SwapUsage usage;
  usage.total = static_cast<uint64_t>(*total);
  usage.available = static_cast<uint64_t>(*free);
  // The comparison comes before the cast because a negative difference would turn into a huge
  // unsigned number.
  usage.used = *total > *free ? static_cast<uint64_t>(*total - *free) : 0;
  usage.pageSize = static_cast<uint32_t>(PageSize());
  return usage;
}

quelt::expected<uint64_t, int> physicalMemory() {
  const quelt::expected<std::string, int> memory = ProcText("/proc/meminfo");
  if (!memory) {
    return quelt::unexpected(memory.error());
  }
  const std::optional<int64_t> total = MemInfoBytes(*memory, "MemTotal");
  // Unlike the swap total, a memory total of 0 is no valid answer and counts as a failure.
  if (!total || *total <= 0) {
    return quelt::unexpected(EINVAL);
  }
  return static_cast<uint64_t>(*total);
}

}  // namespace Pelmora::system
