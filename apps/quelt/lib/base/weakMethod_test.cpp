#include "base/weakMethod.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace quelt {
namespace {

// The shape of the daemon's users: the weak reference is of a base class.
class Base : public std::enable_shared_from_this<Base> {
 public:
  virtual ~Base() = default;
};

class Derived : public Base {
 public:
  void Take(const std::string& text, int& calls) {
    m_seen += text;
    ++calls;
  }
  void TakeOwned(std::unique_ptr<int> value) { m_seen += std::to_string(*value); }
  void ReleaseOwner(std::shared_ptr<Derived>& owner) {
    // The last outside owner lets go during the call: the object must outlive it.
    owner.reset();
    m_seen += "+released";
  }

  std::string m_seen;
};

TEST(WeakMethodTest, CallsTheMethodWhileTheObjectLivesAndNothingAfterwards) {
  auto object = std::make_shared<Derived>();
  int calls = 0;
  auto handler = WeakMethod(object.get(), &Derived::Take);
  handler(std::string("a"), calls);
  std::function<void(std::string, int&)> copy = handler;
  copy("b", calls);
  EXPECT_EQ(object->m_seen, "ab");
  EXPECT_EQ(calls, 2);

  std::weak_ptr<Derived> watch = object;
  object.reset();
  EXPECT_TRUE(watch.expired()) << "the handler kept the object alive";
  handler(std::string("c"), calls);
  copy("d", calls);
  EXPECT_EQ(calls, 2);
}

TEST(WeakMethodTest, ForwardsMoveOnlyArgumentsAndKeepsTheObjectForTheCall) {
  auto object = std::make_shared<Derived>();
  WeakMethod(object.get(), &Derived::TakeOwned)(std::make_unique<int>(7));
  EXPECT_EQ(object->m_seen, "7");

  // The only owner is dropped from inside the call; the call still finishes on a live object
  // (the address sanitizer sees a write to a freed one).
  std::weak_ptr<Derived> watch = object;
  WeakMethod(object.get(), &Derived::ReleaseOwner)(object);
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST(WeakSelfTest, GivesTheObjectOfItsOwnClassUntilItIsGone) {
  auto object = std::make_shared<Derived>();
  auto self = WeakSelf(object.get());
  std::shared_ptr<Derived> got = self();
  ASSERT_EQ(got, object);
  got.reset();
  object.reset();
  EXPECT_EQ(self(), nullptr);
}

}  // namespace
}  // namespace quelt
