/*
 * Exercises the owning handle types with release functions that record their calls, so that a
 * missing or repeated release shows up in the log. Plain integers stand in for handles, with -1 as
 * the invalid value; one test uses a real descriptor. Inner blocks end the owners' lives before
 * the final assertions look at what was released.
 */
#include "base/uniqueAny.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

// Keeps the order of releases as well as their number.
std::vector<int> g_released;
void Release(int handle) {
  g_released.push_back(handle);
}

using TestHandle = quelt::unique_any_t<
    quelt::unique_storage<quelt::unique_storage_policy<int, decltype(&Release), Release, int, -1>>>;
using SharedTestHandle = quelt::shared_any_t<
    quelt::unique_storage<quelt::unique_storage_policy<int, decltype(&Release), Release, int, -1>>>;

int g_pointerReleases = 0;
void ReleasePointer(void*) {
  ++g_pointerReleases;
}
using PointerHandle = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
    void*, decltype(&ReleasePointer), ReleasePointer, std::intptr_t, -1>>>;

class UniqueAny : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logs are globals, as the release functions are template arguments and carry no state, so
    // each test has to start by clearing them.
    g_released.clear();
    g_pointerReleases = 0;
  }
};

TEST_F(UniqueAny, ReleasesAValidHandleExactlyOnce) {
  {
    TestHandle a(3);
    TestHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 3);
    TestHandle c(5);
    c = std::move(b);  // releases 5, takes 3
    EXPECT_EQ(g_released, std::vector<int>{5});
    c.reset(7);  // releases 3
    // After this c holds -1, so its destructor releases nothing.
    EXPECT_EQ(c.release(), 7);
    TestHandle invalid;
    EXPECT_FALSE(invalid);
    *invalid.put() = 9;
    EXPECT_TRUE(invalid);
  }
  // 7 was given up; 9 released on destruction; -1 never.
  EXPECT_EQ(g_released, (std::vector<int>{5, 3, 9}));
}

TEST_F(UniqueAny, PointerHandlesUseAnIntegerSentinel) {
  {
    PointerHandle none;
    EXPECT_EQ(none.get(), reinterpret_cast<void*>(std::intptr_t(-1)));
    PointerHandle null(nullptr);  // null is a valid value for this policy
    EXPECT_TRUE(null);
  }
  // Counts one release for the null handle and none for the sentinel.
  EXPECT_EQ(g_pointerReleases, 1);
}

TEST_F(UniqueAny, SharedHandleIsReleasedByTheLastOwner) {
  {
    SharedTestHandle first{TestHandle(4)};
    SharedTestHandle second = first;
    EXPECT_EQ(second.use_count(), 2);
    first.reset();
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ(second.get(), 4);
    // Wrapping the invalid value takes no ownership, so -1 never appears in the log.
    SharedTestHandle empty(-1);
    EXPECT_FALSE(empty);
  }
  EXPECT_EQ(g_released, std::vector<int>{4});
}

TEST_F(UniqueAny, ClosesADescriptor) {
  using UniqueFd = quelt::unique_any_t<quelt::unique_storage<
      quelt::unique_storage_policy<int, decltype(&::close), ::close, int, -1>>>;
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The number is kept past the owner's life, to ask the system about it once the descriptor
    // should be closed.
    raw = fd.get();
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
