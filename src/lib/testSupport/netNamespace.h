// A private network namespace for tests that bring links up and down: the test process leaves
// the machine's network for one of its own, with a fresh /sys that shows that namespace's
// links, and runs `ip` there. Nothing the test does reaches the machine's interfaces.
//
// Rules:
//  1. Enter() must run while the process has one thread (namespaces belong to threads, and only
//     threads started afterwards share the new one): call it from a test environment
//     (NetNamespaceEnvironment, below) or from main. It is tried once; later calls give the
//     first answer: none on success, else why it could not be made (not root, no namespaces),
//     for a GTEST_SKIP message.
//  2. In the namespace: the loopback is up, IPv6 duplicate-address detection is off (addresses
//     are usable at once), and /sys is a mount of its own.
//  3. Ip(...) runs the `ip` tool with the arguments (no shell) and waits for it, at most 10
//     seconds; false with the tool's output in `output` when it fails.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace telemetry::testing {

class NetNamespace {
 public:
  static const std::optional<std::string>& Enter();
  static bool Ip(const std::vector<std::string>& arguments, std::string* output = nullptr);
};

// Enters the namespace before the first test starts any thread.
class NetNamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { NetNamespace::Enter(); }
};

}  // namespace telemetry::testing

// In a test body: skips the test with the reason when the namespace could not be made.
#define TLM_REQUIRE_NET_NAMESPACE()                                                     \
  do {                                                                                  \
    if (const auto& why = ::telemetry::testing::NetNamespace::Enter(); why.has_value()) \
      GTEST_SKIP() << "no private network namespace: " << *why;                         \
  } while (false)
