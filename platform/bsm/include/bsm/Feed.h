// What feeds the audit pipe from inside the process beside its FIFO: the stand-ins of the
// kernel's audit trail that read the Linux machine itself. Never part of the platform API.
//
// Contract:
//  1. Publish hands one whole record (header to trailer, as control::RecordWriter builds it) to
//     every open queue, behind what waits for it already. It never waits: a queue that holds its
//     queue limit of waiting records (or 4 MiB) drops it, as the platform's pipe drops at its
//     limit; the drops are counted and a run of them is told in one line on stderr once that
//     queue is down to half its limit.
//  2. The machine feeds (src/machineFeeds.h) are started when a queue opens while their switch is
//     on (feeds/MachineFeeds.h) and stopped once no queue is open; they publish from threads of
//     their own. Their switch names are listed in bsm/Control.h.
//  3. Any thread.
#pragma once

#include <stdint.h>

#include <string_view>

namespace platform::bsm::feed {

void Publish(std::string_view record);
// The in-process records that open queues dropped so far.
uint64_t Dropped();

}  // namespace platform::bsm::feed
