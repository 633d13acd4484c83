// The cloud lifts its own soft descriptor limit to the hard one, so a fleet
// of connected devices does not run it out of descriptors.
#include "devcloud/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kestrel::devcloud {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = RaiseDescriptorLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);

  // At the hard limit already: nothing to change.
  auto again = RaiseDescriptorLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, before.rlim_max);
}

}  // namespace
}  // namespace kestrel::devcloud
