// The system power messages of the IOKit stand-in: registrations, delivery through the port's
// run-loop source, acknowledgements and the end of a registration.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "iokit/Control.h"
#include "testSupport/waitFor.h"

namespace {

namespace control = platform::iokit::control;
using std::chrono::milliseconds;

// A registration and what its callback received; `acknowledge` makes the callback allow every
// change it is told of.
struct Client {
  // Runs on the thread whose loop holds the port's source. Holding the client's mutex across
  // IOAllowPowerChange is fine, as that call takes only the power lock and calls nothing back.
  static void Callback(void* refcon, io_service_t, uint32_t type, void* argument) {
    auto* self = static_cast<Client*>(refcon);
    std::lock_guard lock(self->mutex);
    self->received.push_back({type, reinterpret_cast<intptr_t>(argument)});
    self->thread = std::this_thread::get_id();
    if (self->acknowledge) {
      self->results.push_back(IOAllowPowerChange(self->root, reinterpret_cast<intptr_t>(argument)));
    }
  }

  // Adds the port's source to the calling thread's run loop, so the thread that registers is the
  // one that must run its loop to receive messages.
  bool Register() {
    root = IORegisterForSystemPower(this, &port, &Client::Callback, &notifier);
    if (root == MACH_PORT_NULL) {
      return false;
    }
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port),
                       kCFRunLoopCommonModes);
    return true;
  }
  // Gives up the notifier, the connection and the port, skipping what is already null, so a test
  // may deregister by hand first and still call this.
  void End() {
    if (notifier != IO_OBJECT_NULL) {
      EXPECT_EQ(IODeregisterForSystemPower(&notifier), kIOReturnSuccess);
      EXPECT_EQ(notifier, IO_OBJECT_NULL);
    }
    if (root != MACH_PORT_NULL) {
      EXPECT_EQ(IOServiceClose(root), kIOReturnSuccess);
      root = MACH_PORT_NULL;
    }
    if (port != nullptr) {
      IONotificationPortDestroy(port);
      port = nullptr;
    }
  }
  std::vector<std::pair<uint32_t, intptr_t>> Received() {
    std::lock_guard lock(mutex);
    return received;
  }

  io_connect_t root = MACH_PORT_NULL;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = IO_OBJECT_NULL;
  // Atomic because the test's thread changes it while a loop on another thread may be in the
  // callback.
  std::atomic<bool> acknowledge{true};
  std::mutex mutex;
  std::vector<std::pair<uint32_t, intptr_t>> received;
  std::vector<IOReturn> results;
  std::thread::id thread;
};

// Zero seconds makes a single pass over the sources that are ready, without waiting. One pass is
// enough for several messages, since a delivery empties the port's queue.
void RunOnce() {
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
}

class IOKitPower : public ::testing::Test {
 protected:
  void SetUp() override { control::Reset(); }
  void TearDown() override {
    // Each test must end its clients: a registration left behind fails here instead of disturbing
    // the next test.
    EXPECT_EQ(control::PowerRegistrations(), 0u);
    control::Reset();
  }
};

TEST_F(IOKitPower, MessagesReachEveryRegistrationOnItsLoopWithAnIdToAcknowledge) {
  Client a;
  Client b;
  b.acknowledge = false;
  ASSERT_TRUE(a.Register());
  ASSERT_TRUE(b.Register());
  EXPECT_NE(a.root, b.root);
  EXPECT_NE(a.port, b.port);
  EXPECT_EQ(control::PowerRegistrations(), 2u);

  // Queued until the loop runs the ports' sources.
  const control::PowerDelivery canSleep = control::SendPowerMessage(kIOMessageCanSystemSleep);
  const control::PowerDelivery willSleep = control::SendPowerMessage(kIOMessageSystemWillSleep);
  EXPECT_EQ(canSleep.delivered, 2u);
  // The clients' loop belongs to this thread, which is busy sending, so nothing can have been
  // acknowledged yet.
  EXPECT_EQ(canSleep.acknowledged, 0u);
  EXPECT_NE(canSleep.id, willSleep.id);
  EXPECT_TRUE(a.Received().empty());
  RunOnce();
  // Both messages arrive in the order they were sent.
  const std::vector<std::pair<uint32_t, intptr_t>> expected = {
      {kIOMessageCanSystemSleep, canSleep.id}, {kIOMessageSystemWillSleep, willSleep.id}};
  EXPECT_EQ(a.Received(), expected);
  EXPECT_EQ(b.Received(), expected);
  EXPECT_EQ(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.results, (std::vector<IOReturn>{kIOReturnSuccess, kIOReturnSuccess}));
  // Only a acknowledged from its callback.
  EXPECT_EQ(control::PowerAcknowledgements(canSleep.id), 1u);

  // b acknowledges late, twice (counted once); an id it was never sent is refused.
  EXPECT_EQ(IOAllowPowerChange(b.root, canSleep.id), kIOReturnSuccess);
  EXPECT_EQ(IOAllowPowerChange(b.root, canSleep.id), kIOReturnSuccess);
  EXPECT_EQ(control::PowerAcknowledgements(canSleep.id), 2u);
  // An id beyond any that was sent.
  EXPECT_EQ(IOAllowPowerChange(b.root, willSleep.id + 100), kIOReturnBadArgument);
  EXPECT_EQ(IOAllowPowerChange(MACH_PORT_NULL, canSleep.id), kIOReturnBadArgument);
  a.End();
  b.End();
  EXPECT_EQ(IOAllowPowerChange(b.root, willSleep.id), kIOReturnBadArgument);
}

TEST_F(IOKitPower, TheSenderWaitsForAcknowledgementsFromALoopOnAnotherThread) {
  Client client;
  std::atomic<bool> done{false};
  std::atomic<bool> registered{false};
  // Registering, running the loop and ending all happen on this thread, because the source belongs
  // to its run loop.
  std::thread loop([&] {
    ASSERT_TRUE(client.Register());
    registered = true;
    // Short slices let the loop notice `done` within about 10 ms.
    while (!done) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
    }
    client.End();
  });
  ASSERT_TRUE(telemetry::testing::WaitFor([&] { return registered.load(); }));
  // Ten seconds is only the upper limit; the call returns as soon as the single registration has
  // acknowledged.
  const control::PowerDelivery delivery =
      control::SendPowerMessage(kIOMessageSystemWillSleep, milliseconds(10000));
  EXPECT_EQ(delivery.delivered, 1u);
  EXPECT_EQ(delivery.acknowledged, 1u);
  // A message nobody acknowledges is waited for no longer than asked.
  client.acknowledge = false;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(control::SendPowerMessage(kIOMessageSystemHasPoweredOn, milliseconds(50)).acknowledged,
            0u);
  // Far above the 50 ms asked for, to leave room for a slow machine while still catching a wait
  // that does not end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The loop must be told to stop before the join, and the join must come before the client goes
  // out of scope, as the thread still uses it.
  done = true;
  loop.join();
}

TEST_F(IOKitPower, ADeregisteredClientGetsNothingMoreAndFailedRegistrationsSetNothing) {
  Client client;
  client.acknowledge = false;
  ASSERT_TRUE(client.Register());
  control::SendPowerMessage(kIOMessageSystemWillPowerOn);
  // Queued messages go with the registration; the connection stays until closed.
  io_object_t notifier = client.notifier;
  EXPECT_EQ(IODeregisterForSystemPower(&client.notifier), kIOReturnSuccess);
  EXPECT_EQ(IODeregisterForSystemPower(&notifier), kIOReturnBadArgument);
  EXPECT_EQ(control::SendPowerMessage(kIOMessageSystemHasPoweredOn).delivered, 0u);
  // The port was signalled by the first message, but its registration is now deregistered and the
  // callback is not reached.
  RunOnce();
  EXPECT_TRUE(client.Received().empty());
  // Kept because End sets the client's own to MACH_PORT_NULL.
  const io_connect_t root = client.root;
  client.End();
  EXPECT_EQ(IOServiceClose(root), kIOReturnBadArgument);

  control::SetPowerRegistrationFails(true);
  IONotificationPortRef port = nullptr;
  io_object_t none = IO_OBJECT_NULL;
  EXPECT_EQ(IORegisterForSystemPower(&client, &port, &Client::Callback, &none), MACH_PORT_NULL);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(none, IO_OBJECT_NULL);
  // Turns the forced failure off again, so the two refusals below come from the null callback and
  // the null port argument alone.
  control::Reset();
  EXPECT_EQ(IORegisterForSystemPower(&client, &port, nullptr, &none), MACH_PORT_NULL);
  EXPECT_EQ(IORegisterForSystemPower(&client, nullptr, &Client::Callback, &none), MACH_PORT_NULL);
}

}  // namespace
