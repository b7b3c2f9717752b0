// Which machine feeds are on: where a simulated stand-in also takes the Linux machine's own
// observations (process events from the kernel's connector, failed log-ons from the machine's
// records, ...), this says whether it does.
//
// The environment variable TLM_MACHINE_FEEDS decides:
//  1. Unset: every feed is on when TLM_ROOT is unset or empty (the program runs for real), and
//     every feed is off when TLM_ROOT is set (a test or scenario, driven by the control
//     interface alone).
//  2. Set: the comma-separated names of the feeds that are on ("proc,btmp"); "all" for every
//     feed; empty text or "none" for none. Blanks around a name are ignored; an unknown name
//     switches nothing on.
// Each stand-in that takes a feed names it in its control header.
//
// Pure function of the environment, read on every call; any thread, as long as nobody changes
// the environment while other threads run.
#pragma once

#include <string_view>

namespace platform::feeds {

inline constexpr const char* kSwitchVariable = "TLM_MACHINE_FEEDS";

bool On(std::string_view name);

// The rule above for given texts of the two variables (null: unset); On reads them.
bool On(std::string_view name, const char* switchValue, const char* rootValue);

}  // namespace platform::feeds
